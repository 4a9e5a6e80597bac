/*
 * Keeps WAMP sessions from WebSocket upgrade to close, and stands between them and the single
 * connection the plug-in sees. A client's message enters at Receive, which parses it and lets the
 * session's state decide whether Join, Dispatch, Abort or End handles it; the plug-in's messages
 * enter at FromPlugin and go to the broker or the dealer. All state sits behind m_mutex, which is
 * not recursive. Whatever the plug-in must be told is therefore gathered in a Work while the lock
 * is held, and handed over by Perform once it is released.
 */
#include "host/router/wamp_router.h"

namespace ovkhost {
namespace {

// An Origin as a log line may hold it: a browser's is printable ASCII; any other byte of
// a client's own making becomes '?'.
std::string PrintableOrigin(const std::string &origin) {
    // The cut at 200 bytes comes first, so that a client cannot make the log line as long as it
    // likes. Space is replaced as well: "a b" becomes "a?b".
    std::string out = origin.substr(0, 200);
    // Bytes from 0x80 up are caught whichever way char is signed: as negative values by the first
    // test, as values above '~' by the second.
    for (char &c : out)
        if (c <= ' ' || c > '~')
            c = '?';
    return out;
}

// Why a message of shape is refused: its shape, and the range of its ids where it holds
// one besides its request's (which is checked, and told, first).
std::string ShapeViolation(const WampMessageShape &shape) {
    std::string text = ShapeText(shape);
    // fields leaves out the type, so fields[i] describes message position i + 1 and fields[0] is
    // the request id, hence the start at 1. With maxLength 4 the loop looks at fields[1] and
    // fields[2], positions 2 and 3. Writing i + 1 < maxLength instead of i < maxLength - 1 keeps a
    // maxLength of 0 from wrapping round.
    for (std::size_t i = 1; i + 1 < shape.maxLength; ++i)
        if (shape.fields[i].kind == WampField::Id)
            return text + " with ids from 1 to 2^53";
    return text;
}

// Whether value is the integer code (any integer: asInt64 throws past its range).
bool IsCode(const Json::Value &value, std::int64_t code) {
    // The stored type is tested before any conversion, so a string, a null or a float such as 48.0
    // gives false and never reaches asInt64.
    if (value.type() == Json::intValue)
        return value.asInt64() == code;
    return value.type() == Json::uintValue && value.asUInt64() == static_cast<std::uint64_t>(code);
}

} // namespace

// m_broker is built from m_limits and m_ids, m_dealer from m_limits and m_log. Members are
// initialized in the order the class declares them, so those three must stay declared ahead of
// both. The dealer is given m_log, as the parameter log has been moved from by then.
WampRouter::WampRouter(WampPluginPort &plugin, WampRouterLimits limits, Log log,
                       RefusalLog refusalLog)
    : m_plugin(plugin), m_limits(limits), m_log(std::move(log)),
      m_refusalLog(std::move(refusalLog)), m_broker(m_limits, m_ids), m_dealer(m_limits, m_log) {}

// A second Start while the router runs returns without calling the plug-in. The connection id and
// m_started are set before m_plugin.Open, because FromPlugin turns away anything that arrives
// before both are in place.
void WampRouter::Start() {
    std::uint64_t connection = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_started)
            return;
        connection = m_ids.Connection();
        m_connection = connection;
        m_started = true;
    }
    m_plugin.Open(connection);
    SyncPluginSubscription(); // for a watcher that came first
}

void WampRouter::Finish() {
    Work work;
    std::uint64_t connection = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_started)
            return;
        // Cleared before the sessions end: from here on Join answers a HELLO with an ABORT and
        // FromPlugin accepts nothing more.
        m_started = false;
        connection = m_connection;
        // The keys are copied because End erases from m_sessions, which would invalidate the
        // iterator of a loop running over the map itself.
        std::vector<SessionKey> keys;
        for (const auto &entry : m_sessions)
            keys.push_back(entry.first);
        for (SessionKey key : keys)
            End(key, WampCloseCode::GoingAway, work);
    }
    // What the ended sessions leave for the plug-in has to go out before its connection is closed.
    // m_connection keeps its value after Finish, so Perform still finds the right id.
    Perform(work);
    m_plugin.Close(connection);
}

std::uint64_t WampRouter::Connection() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connection;
}

// Keys count up from 1 and are not handed out again, so a late call for an ended session finds
// nothing instead of hitting a newer one. The session counts towards no limit until Join accepts
// its HELLO.
WampRouter::SessionKey WampRouter::Open(std::shared_ptr<WampSessionSink> sink,
                                        std::optional<std::string> origin, std::string peer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SessionKey key = m_nextKey++;
    Session session;
    session.sink = std::move(sink);
    session.origin = std::move(origin);
    session.peer = std::move(peer);
    m_sessions.emplace(key, std::move(session));
    return key;
}

void WampRouter::Receive(SessionKey key, std::string_view text, Clock::time_point now) {
    Work work;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_sessions.find(key);
        if (it == m_sessions.end())
            return; // closed: whatever it still sent is late
        Session &session = it->second;
        Json::Value message;
        std::optional<std::int64_t> type;
        // type stays empty both for text that does not parse and for a message without a usable
        // type. The states below can then treat the two alike.
        if (ParseWampText(text, message))
            type = WampTypeOf(message);
        // Join, Abort, End and Dispatch may erase the session, which leaves the reference session
        // dangling. For that reason each branch makes one such call and then leaves the switch.
        switch (session.state) {
        case SessionState::Establishing:
            if (type && *type == wamp::kHello)
                Join(key, session, message, work);
            else if (type && *type == wamp::kAbort)
                End(key, WampCloseCode::Normal, work);
            else
                Abort(key, session, kWampProtocolViolation, "the first message must be HELLO",
                      WampCloseCode::Normal, work);
            break;
        case SessionState::ShuttingDown:
            // The host said GOODBYE: only the client's GOODBYE still counts.
            if (type && *type == wamp::kGoodbye)
                End(key, WampCloseCode::GoingAway, work);
            break;
        case SessionState::Established:
            if (!type)
                Abort(key, session, kWampProtocolViolation,
                      "a message must be a JSON array that starts with an integer type",
                      WampCloseCode::Normal, work);
            else
                Dispatch(key, session, message, *type, now, work);
            break;
        }
    }
    Perform(work);
}

void WampRouter::Violation(SessionKey key, const std::string &why, WampCloseCode code) {
    Work work;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_sessions.find(key);
        // After the host's GOODBYE only the client's counts, as in Receive.
        if (it != m_sessions.end() && it->second.state != SessionState::ShuttingDown)
            Abort(key, it->second, kWampProtocolViolation, why, code, work);
    }
    Perform(work);
}

// Every check comes before the first change of state. A refused session must still be Establishing
// when Abort drops it, since Drop lowers the counts for any other state and would take away a
// place that was never added.
void WampRouter::Join(SessionKey key, Session &session, const Json::Value &message, Work &work) {
    const WampMessageShape &hello = WampMessage(wamp::kHello);
    if (!FitsShape(message, hello)) {
        Abort(key, session, kWampProtocolViolation, ShapeViolation(hello), WampCloseCode::Normal,
              work);
        return;
    }
    if (!m_started) {
        Abort(key, session, kWampSystemShutdown, "the host is stopping", WampCloseCode::GoingAway,
              work);
        return;
    }
    // m_joined leaves out sockets that have not sent HELLO but includes sessions still waiting for
    // the client's GOODBYE. With a limit of 2, the third HELLO finds 2 >= 2 and is refused.
    if (m_joined >= m_limits.sessions) {
        NoteRefusal(session, session.peer + " WAMP session refused: " +
                                 std::to_string(m_limits.sessions) + " sessions are open");
        if (m_observer)
            m_observer->LimitRefusal(session.peer,
                                     std::to_string(m_limits.sessions) + " WAMP sessions are open");
        Abort(key, session, kWampTooManySessions,
              "at most " + std::to_string(m_limits.sessions) + " sessions may be open at once",
              WampCloseCode::Normal, work);
        return;
    }
    // Sessions without Origin share the nullopt key and so have one share between them. find is
    // used because operator[] would leave an entry of 0 behind for an origin that is then refused.
    auto same = m_joinedByOrigin.find(session.origin);
    if (same != m_joinedByOrigin.end() && same->second >= m_limits.sessionsPerOrigin) {
        const std::string whose =
            session.origin ? "of " + PrintableOrigin(*session.origin) : "without Origin";
        const std::string open =
            std::to_string(m_limits.sessionsPerOrigin) + " WAMP sessions " + whose + " are open";
        NoteRefusal(session,
                    session.peer + " WAMP session refused: " + open + ", the share of one origin");
        if (m_observer)
            m_observer->LimitRefusal(session.peer, open + ", the share of one origin");
        Abort(key, session, kWampTooManySessions,
              "at most " + std::to_string(m_limits.sessionsPerOrigin) +
                  " sessions of one origin may be open at once",
              WampCloseCode::Normal, work);
        return;
    }
    // From here the session is accepted. The id, the state, both counts and the broker's
    // OriginJoined belong together: Drop undoes each of them for a session that is past
    // Establishing.
    const std::uint64_t id = m_ids.Reserve(m_sessionIds);
    session.id = id;
    session.state = SessionState::Established;
    ++m_joined;
    ++m_joinedByOrigin[session.origin];
    m_broker.OriginJoined(session.origin);
    if (m_observer)
        m_observer->SessionJoined();
    session.sink->Send(MakeWelcome(id));
}

void WampRouter::Dispatch(SessionKey key, Session &session, const Json::Value &message,
                          std::int64_t type, Clock::time_point now, Work &work) {
    // A router's messages, and codes of no WAMP type, are no client's.
    const WampMessageShape *shape = FindWampMessage(type);
    // Types a client may not send are turned into 0, which matches no case and lands in default,
    // while the ABORT there still names the real type. A WELCOME from a client is one: its shape
    // is found, but its sender is the router. In the cases that are named, shape is therefore not
    // null.
    const bool clients = shape && SentBy(*shape, WampSender::Client);
    switch (clients ? type : 0) {
    case wamp::kHello:
        Abort(key, session, kWampProtocolViolation, "HELLO inside a session", WampCloseCode::Normal,
              work);
        return;
    case wamp::kAbort:
        End(key, WampCloseCode::Normal, work);
        return;
    case wamp::kGoodbye:
        if (!FitsShape(message, *shape)) {
            Abort(key, session, kWampProtocolViolation, ShapeViolation(*shape),
                  WampCloseCode::Normal, work);
            return;
        }
        // The answer is queued before End, because End closes the sink and the close follows what
        // is already queued.
        session.sink->Send(WampGoodbyeText(kWampGoodbyeAndOut));
        End(key, WampCloseCode::Normal, work);
        return;
    case wamp::kPublish:
    case wamp::kSubscribe:
    case wamp::kUnsubscribe:
    case wamp::kCall:
    case wamp::kCancel:
    case wamp::kRegister:
    case wamp::kUnregister:
    case wamp::kYield:
        break;
    default:
        // Nor are ERROR for an INVOCATION and AUTHENTICATE for a CHALLENGE, which the host
        // never sends.
        Abort(key, session, kWampProtocolViolation,
              "message type " + std::to_string(type) + " is not one a client sends here",
              WampCloseCode::Normal, work);
        return;
    }
    // Each of these carries its request id second.
    std::optional<std::uint64_t> id = message.size() > 1 ? WampIdOf(message[1]) : std::nullopt;
    // Checked before the role and the rest of the shape, since an ERROR has to name the request it
    // refuses. Without a usable id there is nothing to answer to, so the whole session is aborted.
    if (!id) {
        Abort(key, session, kWampProtocolViolation,
              "a request id must be an integer from 1 to 2^53", WampCloseCode::Normal, work);
        return;
    }
    // Here the session stays open, unlike after a protocol violation. The remaining fields of such
    // a request are not checked, as nothing reads them.
    if (type != wamp::kPublish && type != wamp::kSubscribe && type != wamp::kUnsubscribe &&
        type != wamp::kCall) {
        // Roles the host does not take (callee, cancelling): refused with their own type,
        // which lets clients reject the request cleanly.
        session.sink->Send(WampErrorText(type, *id, kWampTypeNotSupported));
        return;
    }
    // The check starts at position 2: type and request id, at 0 and 1, have been dealt with above.
    if (!FitsShape(message, *shape, 2)) {
        Abort(key, session, kWampProtocolViolation, ShapeViolation(*shape), WampCloseCode::Normal,
              work);
        return;
    }
    switch (type) {
    // isBool is asked first because asBool also converts numbers: an acknowledge of 1 would
    // otherwise count as true.
    case wamp::kPublish:
        // Pages do not publish to one another through the host. Only a publisher that
        // asked for an acknowledgement is told; WAMP answers nothing otherwise.
        if (message[2]["acknowledge"].isBool() && message[2]["acknowledge"].asBool())
            session.sink->Send(WampErrorText(wamp::kPublish, *id, kWampTypeNotSupported));
        return;
    case wamp::kSubscribe:
        m_broker.Subscribe(key, session, message, *id, work);
        return;
    case wamp::kUnsubscribe:
        m_broker.Unsubscribe(key, session, message, *id, work);
        return;
    default:
        m_dealer.Call(key, session, message, *id, now, work);
        return;
    }
}

// session is dangling once this returns, as End erases it, so callers must not touch it
// afterwards. The sink and the peer are used before that.
void WampRouter::Abort(SessionKey key, Session &session, const char *reason, const std::string &why,
                       WampCloseCode code, Work &work) {
    session.sink->Send(WampAbortText(reason, why));
    // Compared as text, not as pointers. Refusals for a limit are logged by Join itself, and a
    // stopping host is not logged as a violation.
    if (std::string_view(reason) == kWampProtocolViolation)
        Note(session.peer + " WAMP protocol violation: " + why + "; session aborted");
    End(key, code, work);
}

void WampRouter::End(SessionKey key, WampCloseCode code, Work &work) {
    auto it = m_sessions.find(key);
    if (it == m_sessions.end())
        return;
    // Close must come before Drop, which erases the session together with the router's hold on the
    // sink.
    it->second.sink->Close(code);
    Drop(key, work);
}

// Shared by End and by Closed, where the transport needs no Close. An unknown key does nothing, so
// a transport may still report its end after End has already removed the session.
void WampRouter::Drop(SessionKey key, Work &work) {
    auto it = m_sessions.find(key);
    if (it == m_sessions.end())
        return;
    Session &session = it->second;
    Release(key, session, work);
    // A session that was told GOODBYE by Shutdown is still counted and gives up its place only
    // here.
    if (session.state != SessionState::Establishing) {
        --m_joined;
        auto same = m_joinedByOrigin.find(session.origin);
        // The decrement is part of the condition. An origin with 2 sessions goes to 1 and keeps
        // its entry; one with 1 goes to 0, loses the entry, and the broker learns that the origin
        // has left.
        if (same != m_joinedByOrigin.end() && --same->second == 0) {
            m_joinedByOrigin.erase(same);
            m_broker.OriginLeft(session.origin);
        }
        m_sessionIds.erase(session.id);
    }
    m_sessions.erase(it);
}

// Runs twice for a session that goes through Shutdown: once there and again in Drop. It must
// therefore stay harmless for a session with nothing left to release.
void WampRouter::Release(SessionKey key, Session &session, Work &work) {
    m_broker.Release(key, work);
    m_dealer.Release(key, session);
}

void WampRouter::Closed(SessionKey key) {
    Work work;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Drop(key, work);
    }
    Perform(work);
}

// The state is tested under the same lock that End runs under, so a HELLO arriving at this moment
// is handled either wholly before, and the result is false, or too late.
bool WampRouter::HelloTimedOut(SessionKey key) {
    Work work;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_sessions.find(key);
        if (it == m_sessions.end() || it->second.state != SessionState::Establishing)
            return false;
        End(key, WampCloseCode::PolicyViolation, work);
    }
    Perform(work);
    return true;
}

// The result tells the caller whether to wait and then call ShutdownWaitOver. Asking again for a
// session already shutting down returns true without a second GOODBYE.
bool WampRouter::Shutdown(SessionKey key) {
    Work work;
    bool waits = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_sessions.find(key);
        if (it == m_sessions.end())
            return false;
        Session &session = it->second;
        switch (session.state) {
        case SessionState::Establishing:
            End(key, WampCloseCode::GoingAway, work);
            break;
        case SessionState::Established:
            // No more events or answers: the client is to say GOODBYE and go.
            Release(key, session, work);
            // Queued after Release, so that no EVENT or RESULT follows the GOODBYE. The new state
            // then makes Receive ignore everything but the client's own GOODBYE.
            session.sink->Send(WampGoodbyeText(kWampSystemShutdown));
            session.state = SessionState::ShuttingDown;
            waits = true;
            break;
        case SessionState::ShuttingDown:
            waits = true;
            break;
        }
    }
    Perform(work);
    return waits;
}

void WampRouter::ShutdownWaitOver(SessionKey key) {
    Work work;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_sessions.find(key);
        // A client that answered in time has had its session removed, and the key is no longer
        // found.
        if (it != m_sessions.end() && it->second.state == SessionState::ShuttingDown)
            End(key, WampCloseCode::GoingAway, work);
    }
    Perform(work);
}

// Takes m_mutex although the plug-in may call it from inside Deliver, which works only because
// Perform and SyncPluginSubscription call Deliver without the lock. Nothing here produces work for
// the plug-in, so there is no Perform at the end.
bool WampRouter::FromPlugin(std::uint64_t connection, std::string_view text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_started || connection != m_connection)
        return false;
    Json::Value message;
    std::optional<std::int64_t> type;
    if (ParseWampText(text, message))
        type = WampTypeOf(message);
    if (!type) {
        Note("the plug-in sent a WAMP message that cannot be read; dropped");
        return false;
    }
    const WampMessageShape *shape = FindWampMessage(*type);
    switch (*type) {
    case wamp::kEvent:
        // Its subscription and publication are the plug-in's, its details not passed on.
        if (!FitsOptionalFields(message, *shape)) {
            Note("the plug-in sent an EVENT that cannot be read; dropped");
            return false;
        }
        m_broker.Deliver(message, m_sessions);
        return true;
    case wamp::kError:
        if (!(message.size() > 1 && IsCode(message[1], wamp::kCall))) {
            // A refusal of the host's own SUBSCRIBE or UNSUBSCRIBE.
            Note("the plug-in refused the host's subscription request; events may not arrive");
            return true;
        }
        [[fallthrough]];
    case wamp::kResult: {
        // The request id first, then the rest of the shape.
        const Json::ArrayIndex at = *type == wamp::kError ? 2 : 1;
        std::optional<std::uint64_t> request =
            message.size() > at ? WampIdOf(message[at]) : std::nullopt;
        if (!request || !FitsShape(message, *shape, at + 1)) {
            // Left to the call timeout, which answers the caller.
            Note(std::string("the plug-in sent a ") + shape->name +
                 " that cannot be read; dropped");
            return false;
        }
        m_dealer.Answer(message, *request, *type == wamp::kError, m_sessions);
        return true;
    }
    case wamp::kSubscribed:
        // The id at position 2 is the plug-in's own for the host's subscription, which the broker
        // keeps. A message without a valid one changes nothing.
        if (message.size() > 2 && WampIdOf(message[2]))
            m_broker.PluginSubscribed(*WampIdOf(message[2]));
        return true;
    case wamp::kUnsubscribed:
        return true;
    default:
        Note("the plug-in sent a WAMP message of type " + std::to_string(*type) +
             ", which the host does not route; dropped");
        return false;
    }
}

// The router has no timer: calls expire only when this is called, so it has to be called
// regularly.
void WampRouter::ExpireCalls(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dealer.Expire(now, m_sessions);
}

// Takes the same lock as FromPlugin, so each EVENT is handled entirely before or entirely after
// the hold begins.
void WampRouter::HoldEvents() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_broker.HoldEvents();
}

void WampRouter::ReleaseEvents() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_broker.ReleaseEvents();
}

void WampRouter::SetEventOrigin(std::optional<std::string> origin) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_broker.SetEventOrigin(std::move(origin));
}

void WampRouter::ClearEventOrigin() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_broker.ClearEventOrigin();
}

std::size_t WampRouter::SessionCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_joined;
}

std::map<std::string, std::size_t> WampRouter::SessionsByOrigin() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::map<std::string, std::size_t> counts;
    // Added up instead of assigned, because no Origin and an empty Origin are separate keys in
    // m_joinedByOrigin but both become "" here: 2 of the one and 1 of the other give 3.
    for (const auto &[origin, count] : m_joinedByOrigin)
        counts[origin.value_or("")] += count;
    return counts;
}

WampRouter::CardEventOwner WampRouter::CardEvents(Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_broker.CardEvents(now, m_joinedByOrigin);
}

bool WampRouter::CardEventsHeldFrom(const std::optional<std::string> &origin,
                                    Clock::time_point now) const {
    // CardEvents takes the lock itself; locking here as well would deadlock. If the events are
    // held for origin A, the result is false for A and true for B or for no Origin, since nullopt
    // equals only nullopt.
    CardEventOwner owner = CardEvents(now);
    return owner.held && owner.origin != origin;
}

void WampRouter::WatchersChanged() {
    SyncPluginSubscription();
}

std::size_t WampRouter::SubscriptionCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_broker.Count();
}

std::size_t WampRouter::PendingCallCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dealer.Pending();
}

bool WampRouter::AnySubscription() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_broker.Count() > 0;
}

// nullopt means the session has ended or the key was never given out.
std::optional<WampRouter::SessionState> WampRouter::StateOf(SessionKey key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sessions.find(key);
    if (it == m_sessions.end())
        return std::nullopt;
    return it->second.state;
}

// Must be called with m_mutex released, as it locks the mutex and then calls the plug-in. The
// messages of one Work keep their order, and the subscription is brought up to date after them.
void WampRouter::Perform(Work &work) {
    std::uint64_t connection = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        connection = m_connection;
    }
    for (const std::string &message : work.toPlugin)
        m_plugin.Deliver(connection, message);
    if (work.syncSubscription)
        SyncPluginSubscription();
}

void WampRouter::SyncPluginSubscription() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // One thread at a time tells the plug-in, and it goes on until the plug-in's state is
    // the router's: a change made meanwhile by another thread is carried out here too.
    if (m_syncing)
        return;
    m_syncing = true;
    // The loop tests whether there is a value, not what it is: false is a request to unsubscribe
    // and still enters the body.
    while (std::optional<bool> subscribe = m_broker.TakePluginChange(m_started)) {
        std::string message = m_broker.PluginRequest(*subscribe, m_dealer.NextRequestId());
        std::uint64_t connection = m_connection;
        // Released for the call because the plug-in may answer from inside it through FromPlugin.
        // The message and the connection id are taken beforehand, while the lock still protects
        // them.
        lock.unlock();
        m_plugin.Deliver(connection, message);
        lock.lock();
    }
    // Cleared under the same lock as the last look at the broker. A change made after that look
    // finds m_syncing false and starts a loop of its own.
    m_syncing = false;
}

// Called with m_mutex held, as NoteRefusal is, so neither log function may call back into the
// router.
void WampRouter::Note(const std::string &text) const {
    NoteTo(m_log, text);
}

void WampRouter::NoteRefusal(const Session &session, const std::string &text) const {
    if (m_refusalLog)
        m_refusalLog(session.origin, session.peer, text);
    else
        Note(text);
}

} // namespace ovkhost
