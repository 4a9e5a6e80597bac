#include "host/router/wamp_router.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <limits>

namespace ovkhost {
namespace {

// WAMP message types.
constexpr std::int64_t kHello = 1;
constexpr std::int64_t kAbort = 3;
constexpr std::int64_t kGoodbye = 6;
constexpr std::int64_t kError = 8;
constexpr std::int64_t kPublish = 16;
constexpr std::int64_t kSubscribe = 32;
constexpr std::int64_t kSubscribed = 33;
constexpr std::int64_t kUnsubscribe = 34;
constexpr std::int64_t kUnsubscribed = 35;
constexpr std::int64_t kEvent = 36;
constexpr std::int64_t kCall = 48;
constexpr std::int64_t kCancel = 49;
constexpr std::int64_t kResult = 50;
constexpr std::int64_t kRegister = 64;
constexpr std::int64_t kUnregister = 66;
constexpr std::int64_t kYield = 70;

constexpr const char *kGoodbyeAndOut = "wamp.close.goodbye_and_out";
constexpr const char *kSystemShutdown = "wamp.close.system_shutdown";
// The plug-in reads no topic: any subscribes it to the engine's events.
constexpr const char *kPluginTopic = "ovkhost.events";

const Json::CharReaderBuilder &Reader() {
    static const Json::CharReaderBuilder builder = [] {
        Json::CharReaderBuilder b;
        Json::CharReaderBuilder::strictMode(&b.settings_);
        return b;
    }();
    return builder;
}

const Json::StreamWriterBuilder &Writer() {
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        return b;
    }();
    return builder;
}

// One JSON document and nothing after it.
bool Parse(std::string_view text, Json::Value &out) {
    std::unique_ptr<Json::CharReader> reader(Reader().newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (const std::exception &) {
        return false; // nesting beyond the reader's limit
    }
}

std::string Text(const Json::Value &value) {
    return Json::writeString(Writer(), value);
}

// Written as an integer: 1.0 and 1e3 are floats to JSON readers that keep the difference.
bool IsInteger(const Json::Value &value) {
    return value.type() == Json::intValue || value.type() == Json::uintValue;
}

std::optional<std::uint64_t> IdOf(const Json::Value &value) {
    if (!IsInteger(value))
        return std::nullopt;
    if (value.type() == Json::intValue && value.asInt64() < 1)
        return std::nullopt;
    std::uint64_t id = value.asUInt64();
    if (id < 1 || id > kMaxWampId)
        return std::nullopt;
    return id;
}

// A message: a JSON array whose first element is an integer, the type.
std::optional<std::int64_t> TypeOf(const Json::Value &message) {
    if (!message.isArray() || message.empty() || !IsInteger(message[0]))
        return std::nullopt;
    if (message[0].type() == Json::uintValue &&
        message[0].asUInt64() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::numeric_limits<std::int64_t>::max(); // no type of WAMP's
    return message[0].asInt64();
}

// Element index of message is absent or of the given kind.
bool OptionalArray(const Json::Value &message, Json::ArrayIndex index) {
    return message.size() <= index || message[index].isArray();
}
bool OptionalObject(const Json::Value &message, Json::ArrayIndex index) {
    return message.size() <= index || message[index].isObject();
}

std::string ErrorText(std::int64_t type, std::uint64_t id, const char *error) {
    return "[8," + std::to_string(type) + "," + std::to_string(id) + ",{},\"" + error + "\"]";
}

// why is the host's own text: plain ASCII, no quotes.
std::string AbortText(const char *reason, const std::string &why) {
    return "[3,{\"message\":\"" + why + "\"},\"" + reason + "\"]";
}

// An Origin as a log line may hold it: a browser's is printable ASCII; any other byte of
// a client's own making becomes '?'.
std::string PrintableOrigin(const std::string &origin) {
    std::string out = origin.substr(0, 200);
    for (char &c : out)
        if (c <= ' ' || c > '~')
            c = '?';
    return out;
}

std::string GoodbyeText(const char *reason) {
    return std::string("[6,{},\"") + reason + "\"]";
}

} // namespace

std::string MakeWelcome(std::uint64_t sessionId) {
    // Clients refuse a WELCOME without roles.
    return "[2," + std::to_string(sessionId) + ",{\"roles\":{\"broker\":{},\"dealer\":{}}}]";
}

WampRouter::WampRouter(WampPluginPort &plugin, WampRouterLimits limits, Log log,
                       RefusalLog refusalLog)
    : m_plugin(plugin), m_limits(limits), m_log(std::move(log)),
      m_refusalLog(std::move(refusalLog)) {
    // Session, subscription and publication ids need not be secret, only unique; a random
    // start keeps them from repeating across restarts.
    std::random_device seed;
    m_random.seed((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
}

void WampRouter::Start() {
    std::uint64_t connection = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_started)
            return;
        while (connection == 0)
            connection = m_random();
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
        m_started = false;
        connection = m_connection;
        std::vector<SessionKey> keys;
        for (const auto &entry : m_sessions)
            keys.push_back(entry.first);
        for (SessionKey key : keys)
            End(key, WampCloseCode::GoingAway, work);
    }
    Perform(work);
    m_plugin.Close(connection);
}

std::uint64_t WampRouter::Connection() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connection;
}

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
        if (Parse(text, message))
            type = TypeOf(message);
        switch (session.state) {
        case SessionState::Establishing:
            if (type && *type == kHello)
                Join(key, session, message, work);
            else if (type && *type == kAbort)
                End(key, WampCloseCode::Normal, work);
            else
                Abort(key, session, kWampProtocolViolation, "the first message must be HELLO",
                      WampCloseCode::Normal, work);
            break;
        case SessionState::ShuttingDown:
            // The host said GOODBYE: only the client's GOODBYE still counts.
            if (type && *type == kGoodbye)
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

void WampRouter::Join(SessionKey key, Session &session, const Json::Value &message, Work &work) {
    // HELLO is [1, Realm|uri, Details|dict].
    if (message.size() < 3 || !message[1].isString() || !message[2].isObject()) {
        Abort(key, session, kWampProtocolViolation, "HELLO is [1, Realm, Details]",
              WampCloseCode::Normal, work);
        return;
    }
    if (!m_started) {
        Abort(key, session, kSystemShutdown, "the host is stopping", WampCloseCode::GoingAway,
              work);
        return;
    }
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
    const std::uint64_t id = ReserveId(m_sessionIds);
    session.id = id;
    session.state = SessionState::Established;
    ++m_joined;
    ++m_joinedByOrigin[session.origin];
    if (m_eventOriginSet && session.origin == m_eventOrigin)
        m_holderLeftAt.reset(); // the holder is back: it holds them as before
    if (m_observer)
        m_observer->SessionJoined();
    session.sink->Send(MakeWelcome(id));
}

void WampRouter::Dispatch(SessionKey key, Session &session, const Json::Value &message,
                          std::int64_t type, Clock::time_point now, Work &work) {
    switch (type) {
    case kHello:
        Abort(key, session, kWampProtocolViolation, "HELLO inside a session", WampCloseCode::Normal,
              work);
        return;
    case kAbort:
        End(key, WampCloseCode::Normal, work);
        return;
    case kGoodbye:
        if (message.size() < 3 || !message[1].isObject() || !message[2].isString()) {
            Abort(key, session, kWampProtocolViolation, "GOODBYE is [6, Details, Reason]",
                  WampCloseCode::Normal, work);
            return;
        }
        session.sink->Send(GoodbyeText(kGoodbyeAndOut));
        End(key, WampCloseCode::Normal, work);
        return;
    case kPublish:
    case kSubscribe:
    case kUnsubscribe:
    case kCall:
    case kCancel:
    case kRegister:
    case kUnregister:
    case kYield:
        break;
    default:
        // A router's messages, ERROR for an INVOCATION never sent, or no WAMP type at all.
        Abort(key, session, kWampProtocolViolation,
              "message type " + std::to_string(type) + " is not one a client sends here",
              WampCloseCode::Normal, work);
        return;
    }
    // Each of these carries its request id second.
    std::optional<std::uint64_t> id = message.size() > 1 ? IdOf(message[1]) : std::nullopt;
    if (!id) {
        Abort(key, session, kWampProtocolViolation,
              "a request id must be an integer from 1 to 2^53", WampCloseCode::Normal, work);
        return;
    }
    switch (type) {
    case kPublish:
        // [16, Request, Options|dict, Topic|uri, Arguments|list?, ArgumentsKw|dict?]
        if (message.size() < 4 || !message[2].isObject() || !message[3].isString() ||
            !OptionalArray(message, 4) || !OptionalObject(message, 5)) {
            Abort(key, session, kWampProtocolViolation,
                  "PUBLISH is [16, Request, Options, Topic, Arguments?, ArgumentsKw?]",
                  WampCloseCode::Normal, work);
            return;
        }
        // Pages do not publish to one another through the host. Only a publisher that
        // asked for an acknowledgement is told; WAMP answers nothing otherwise.
        if (message[2]["acknowledge"].isBool() && message[2]["acknowledge"].asBool())
            session.sink->Send(ErrorText(kPublish, *id, kWampTypeNotSupported));
        return;
    case kSubscribe:
        Subscribe(key, session, message, *id, work);
        return;
    case kUnsubscribe:
        Unsubscribe(key, session, message, *id, work);
        return;
    case kCall:
        Call(key, session, message, *id, now, work);
        return;
    default:
        // Roles the host does not take (callee, cancelling): refused with their own type,
        // which lets clients reject the request cleanly.
        session.sink->Send(ErrorText(type, *id, kWampTypeNotSupported));
        return;
    }
}

void WampRouter::Subscribe(SessionKey key, Session &session, const Json::Value &message,
                           std::uint64_t id, Work &work) {
    // [32, Request, Options|dict, Topic|uri]
    if (message.size() < 4 || !message[2].isObject() || !message[3].isString()) {
        Abort(key, session, kWampProtocolViolation, "SUBSCRIBE is [32, Request, Options, Topic]",
              WampCloseCode::Normal, work);
        return;
    }
    std::string topic = message[3].asString();
    auto same = std::find_if(session.subscriptions.begin(), session.subscriptions.end(),
                             [&](const Subscription &s) { return s.topic == topic; });
    if (same != session.subscriptions.end()) {
        // Subscribed already: WAMP answers with the same subscription.
        session.sink->Send("[33," + std::to_string(id) + "," + std::to_string(same->id) + "]");
        return;
    }
    if (session.subscriptions.size() >= m_limits.subscriptions) {
        session.sink->Send(ErrorText(kSubscribe, id, kWampTooManySubscriptions));
        if (m_observer)
            m_observer->LimitRefusal(session.peer, "more than " +
                                                       std::to_string(m_limits.subscriptions) +
                                                       " subscriptions of one WAMP session");
        return;
    }
    const std::uint64_t subscription = ReserveId(m_subscriptionIds);
    session.subscriptions.push_back({std::move(topic), subscription});
    if (++m_subscriptions == 1)
        work.syncSubscription = true;
    session.sink->Send("[33," + std::to_string(id) + "," + std::to_string(subscription) + "]");
}

void WampRouter::Unsubscribe(SessionKey key, Session &session, const Json::Value &message,
                             std::uint64_t id, Work &work) {
    // [34, Request, SUBSCRIBED.Subscription|id]
    std::optional<std::uint64_t> subscription =
        message.size() > 2 ? IdOf(message[2]) : std::nullopt;
    if (!subscription) {
        Abort(key, session, kWampProtocolViolation,
              "UNSUBSCRIBE is [34, Request, Subscription] with ids from 1 to 2^53",
              WampCloseCode::Normal, work);
        return;
    }
    auto it = std::find_if(session.subscriptions.begin(), session.subscriptions.end(),
                           [&](const Subscription &s) { return s.id == *subscription; });
    if (it == session.subscriptions.end()) {
        session.sink->Send(ErrorText(kUnsubscribe, id, kWampNoSuchSubscription));
        return;
    }
    m_subscriptionIds.erase(it->id);
    session.subscriptions.erase(it);
    if (--m_subscriptions == 0)
        work.syncSubscription = true;
    session.sink->Send("[35," + std::to_string(id) + "]");
}

void WampRouter::Call(SessionKey key, Session &session, const Json::Value &message,
                      std::uint64_t id, Clock::time_point now, Work &work) {
    // [48, Request, Options|dict, Procedure|uri, Arguments|list?, ArgumentsKw|dict?]
    if (message.size() < 4 || !message[2].isObject() || !message[3].isString() ||
        !OptionalArray(message, 4) || !OptionalObject(message, 5)) {
        Abort(key, session, kWampProtocolViolation,
              "CALL is [48, Request, Options, Procedure, Arguments?, ArgumentsKw?]",
              WampCloseCode::Normal, work);
        return;
    }
    if (session.pendingCalls >= m_limits.pendingCalls) {
        session.sink->Send(ErrorText(kCall, id, kWampTooManyCalls));
        if (m_observer)
            m_observer->LimitRefusal(session.peer, "more than " +
                                                       std::to_string(m_limits.pendingCalls) +
                                                       " pending calls of one WAMP session");
        return;
    }
    if (m_observer)
        m_observer->CallForwarded();
    std::uint64_t requestId = NextRequestId();
    Json::Value forward(Json::arrayValue);
    forward.append(Json::Value(static_cast<Json::Int64>(kCall)));
    forward.append(Json::Value(static_cast<Json::UInt64>(requestId)));
    forward.append(Json::Value(Json::objectValue));
    forward.append(message[3]);
    // Arguments are optional in WAMP; the plug-in reads a first argument, which it does not
    // use, from every call of its procedure: a call without one gets an empty text.
    Json::Value arguments = message.size() > 4 ? message[4] : Json::Value(Json::arrayValue);
    if (arguments.empty())
        arguments.append(Json::Value(""));
    forward.append(arguments);
    if (message.size() > 5)
        forward.append(message[5]);
    PendingCall call;
    call.session = key;
    call.requestId = id;
    call.deadline = now + m_limits.callTimeout;
    m_calls.emplace(requestId, call);
    ++session.pendingCalls;
    work.toPlugin.push_back(Text(forward));
}

void WampRouter::Abort(SessionKey key, Session &session, const char *reason, const std::string &why,
                       WampCloseCode code, Work &work) {
    session.sink->Send(AbortText(reason, why));
    if (std::string_view(reason) == kWampProtocolViolation)
        Note(session.peer + " WAMP protocol violation: " + why + "; session aborted");
    End(key, code, work);
}

void WampRouter::End(SessionKey key, WampCloseCode code, Work &work) {
    auto it = m_sessions.find(key);
    if (it == m_sessions.end())
        return;
    it->second.sink->Close(code);
    Drop(key, work);
}

void WampRouter::Drop(SessionKey key, Work &work) {
    auto it = m_sessions.find(key);
    if (it == m_sessions.end())
        return;
    Session &session = it->second;
    Release(key, session, work);
    if (session.state != SessionState::Establishing) {
        --m_joined;
        auto same = m_joinedByOrigin.find(session.origin);
        if (same != m_joinedByOrigin.end() && --same->second == 0) {
            m_joinedByOrigin.erase(same);
            if (m_eventOriginSet && session.origin == m_eventOrigin)
                m_holderLeftAt = Clock::now();
        }
        m_sessionIds.erase(session.id);
    }
    m_sessions.erase(it);
}

void WampRouter::Release(SessionKey key, Session &session, Work &work) {
    if (!session.subscriptions.empty()) {
        for (const Subscription &s : session.subscriptions)
            m_subscriptionIds.erase(s.id);
        m_subscriptions -= session.subscriptions.size();
        session.subscriptions.clear();
        if (m_subscriptions == 0)
            work.syncSubscription = true;
    }
    if (session.pendingCalls > 0) {
        for (auto it = m_calls.begin(); it != m_calls.end();) {
            if (it->second.session == key)
                it = m_calls.erase(it);
            else
                ++it;
        }
        session.pendingCalls = 0;
    }
}

void WampRouter::Closed(SessionKey key) {
    Work work;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Drop(key, work);
    }
    Perform(work);
}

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
            session.sink->Send(GoodbyeText(kSystemShutdown));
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
        if (it != m_sessions.end() && it->second.state == SessionState::ShuttingDown)
            End(key, WampCloseCode::GoingAway, work);
    }
    Perform(work);
}

bool WampRouter::FromPlugin(std::uint64_t connection, std::string_view text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_started || connection != m_connection)
        return false;
    Json::Value message;
    std::optional<std::int64_t> type;
    if (Parse(text, message))
        type = TypeOf(message);
    if (!type) {
        Note("the plug-in sent a WAMP message that cannot be read; dropped");
        return false;
    }
    switch (*type) {
    case kEvent:
        return DeliverEvent(message);
    case kResult:
        return RouteAnswer(message, false);
    case kError:
        return RouteAnswer(message, true);
    case kSubscribed:
        if (message.size() > 2 && IdOf(message[2]))
            m_pluginSubscriptionId = *IdOf(message[2]);
        return true;
    case kUnsubscribed:
        return true;
    default:
        Note("the plug-in sent a WAMP message of type " + std::to_string(*type) +
             ", which the host does not route; dropped");
        return false;
    }
}

bool WampRouter::DeliverEvent(const Json::Value &message) {
    // [36, Subscription, Publication, Details|dict, Arguments|list?, ArgumentsKw|dict?]
    if (message.size() < 4 || !OptionalArray(message, 4) || !OptionalObject(message, 5)) {
        Note("the plug-in sent an EVENT that cannot be read; dropped");
        return false;
    }
    if (!m_eventOriginSet || m_eventHolds > 0 || m_subscriptions == 0) {
        // Whose events they are is told as it stands: a page that enabled events but
        // subscribed to none is not the same as no page at all.
        if (m_observer)
            m_observer->CardEvent(message, m_eventOrigin, m_eventOriginSet, m_eventHolds > 0, 0);
        return true; // nobody may see it
    }
    std::string tail = ",{}";
    if (message.size() > 4)
        tail += "," + Text(message[4]);
    if (message.size() > 5)
        tail += "," + Text(message[5]);
    tail += "]";
    std::string publication = std::to_string(RandomId());
    std::size_t delivered = 0;
    for (auto &entry : m_sessions) {
        Session &session = entry.second;
        if (session.state != SessionState::Established || session.origin != m_eventOrigin)
            continue;
        for (const Subscription &s : session.subscriptions) {
            bool queued =
                session.sink->Send("[36," + std::to_string(s.id) + "," + publication + tail);
            delivered += queued ? 1 : 0;
            if (m_observer)
                m_observer->EventSent(queued);
        }
    }
    if (m_observer)
        m_observer->CardEvent(message, m_eventOrigin, true, false, delivered);
    return true;
}

bool WampRouter::RouteAnswer(const Json::Value &message, bool error) {
    // RESULT: [50, CALL.Request, Details|dict, Arguments|list?, ArgumentsKw|dict?]
    // ERROR:  [8, 48, CALL.Request, Details|dict, Error|uri, Arguments|list?, ArgumentsKw|dict?]
    Json::ArrayIndex at = error ? 2 : 1; // the request id
    if (error && !(message.size() > 1 && IsInteger(message[1]) && message[1].asInt64() == kCall)) {
        // A refusal of the host's own SUBSCRIBE or UNSUBSCRIBE.
        Note("the plug-in refused the host's subscription request; events may not arrive");
        return true;
    }
    std::optional<std::uint64_t> requestId = message.size() > at ? IdOf(message[at]) : std::nullopt;
    Json::ArrayIndex arguments = at + (error ? 3 : 2);
    bool readable = requestId && message.size() > at + 1 && message[at + 1].isObject() &&
                    (!error || (message.size() > at + 2 && message[at + 2].isString())) &&
                    OptionalArray(message, arguments) && OptionalObject(message, arguments + 1);
    if (!readable) {
        // Left to the call timeout, which answers the caller.
        Note(std::string("the plug-in sent a ") + (error ? "ERROR" : "RESULT") +
             " that cannot be read; dropped");
        return false;
    }
    auto call = m_calls.find(*requestId);
    if (call == m_calls.end())
        return true; // its session has gone, or the call was answered canceled already
    SessionKey key = call->second.session;
    std::uint64_t clientId = call->second.requestId;
    m_calls.erase(call);
    auto it = m_sessions.find(key);
    if (it == m_sessions.end())
        return true;
    Session &session = it->second;
    --session.pendingCalls;
    if (session.state != SessionState::Established)
        return true;
    Json::Value reply(Json::arrayValue);
    reply.append(Json::Value(static_cast<Json::Int64>(error ? kError : kResult)));
    if (error)
        reply.append(Json::Value(static_cast<Json::Int64>(kCall)));
    reply.append(Json::Value(static_cast<Json::UInt64>(clientId)));
    for (Json::ArrayIndex i = at + 1; i < message.size() && i <= arguments + 1; ++i)
        reply.append(message[i]);
    session.sink->Send(Text(reply));
    return true;
}

void WampRouter::ExpireCalls(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto call = m_calls.begin(); call != m_calls.end();) {
        if (call->second.deadline > now) {
            ++call;
            continue;
        }
        auto it = m_sessions.find(call->second.session);
        if (it != m_sessions.end()) {
            Session &session = it->second;
            --session.pendingCalls;
            if (session.state == SessionState::Established) {
                session.sink->Send(ErrorText(kCall, call->second.requestId, kWampCanceled));
                Note(session.peer + " WAMP call not answered by the plug-in within " +
                     std::to_string(m_limits.callTimeout.count()) +
                     " ms; answered wamp.error.canceled");
            }
        }
        call = m_calls.erase(call);
    }
}

void WampRouter::HoldEvents() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_eventHolds;
}

void WampRouter::ReleaseEvents() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_eventHolds > 0)
        --m_eventHolds;
}

void WampRouter::SetEventOrigin(std::optional<std::string> origin) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The holder enabling again (a reloaded page before its session is back) keeps its grace.
    if (!m_eventOriginSet || m_eventOrigin != origin)
        m_holderLeftAt.reset();
    m_eventOriginSet = true;
    m_eventOrigin = std::move(origin);
}

void WampRouter::ClearEventOrigin() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eventOriginSet = false;
    m_eventOrigin.reset();
    m_holderLeftAt.reset();
}

std::size_t WampRouter::SessionCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_joined;
}

std::map<std::string, std::size_t> WampRouter::SessionsByOrigin() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::map<std::string, std::size_t> counts;
    for (const auto &[origin, count] : m_joinedByOrigin)
        counts[origin.value_or("")] += count;
    return counts;
}

WampRouter::CardEventOwner WampRouter::CardEvents(Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    CardEventOwner owner;
    owner.enabled = m_eventOriginSet;
    owner.origin = m_eventOrigin;
    if (m_eventOriginSet) {
        owner.inGrace = m_joinedByOrigin.count(m_eventOrigin) == 0 && m_holderLeftAt &&
                        now - *m_holderLeftAt < m_limits.cardHoldGrace;
        owner.held = m_joinedByOrigin.count(m_eventOrigin) > 0 || owner.inGrace;
    }
    return owner;
}

bool WampRouter::CardEventsHeldFrom(const std::optional<std::string> &origin,
                                    Clock::time_point now) const {
    CardEventOwner owner = CardEvents(now);
    return owner.held && owner.origin != origin;
}

void WampRouter::WatchersChanged() {
    SyncPluginSubscription();
}

std::size_t WampRouter::SubscriptionCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_subscriptions;
}

std::size_t WampRouter::PendingCallCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls.size();
}

bool WampRouter::AnySubscription() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_subscriptions > 0;
}

std::optional<WampRouter::SessionState> WampRouter::StateOf(SessionKey key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sessions.find(key);
    if (it == m_sessions.end())
        return std::nullopt;
    return it->second.state;
}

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
    for (;;) {
        bool wanted =
            m_started && (m_subscriptions > 0 || (m_observer && m_observer->WatchesCardEvents()));
        if (wanted == m_pluginSubscribed)
            break;
        m_pluginSubscribed = wanted;
        std::uint64_t requestId = NextRequestId();
        std::string message;
        if (wanted) {
            message = "[32," + std::to_string(requestId) + ",{},\"" + kPluginTopic + "\"]";
        } else {
            std::uint64_t subscription = m_pluginSubscriptionId ? m_pluginSubscriptionId : 1;
            message = "[34," + std::to_string(requestId) + "," + std::to_string(subscription) + "]";
        }
        std::uint64_t connection = m_connection;
        lock.unlock();
        m_plugin.Deliver(connection, message);
        lock.lock();
    }
    m_syncing = false;
}

std::uint64_t WampRouter::NextRequestId() {
    for (;;) {
        std::uint64_t id = m_nextRequestId;
        m_nextRequestId = id >= kMaxWampId ? 1 : id + 1;
        if (m_calls.count(id) == 0)
            return id;
    }
}

std::uint64_t WampRouter::ReserveId(std::set<std::uint64_t> &inUse) {
    for (;;) {
        const std::uint64_t id = RandomId();
        if (inUse.insert(id).second)
            return id;
    }
}

std::uint64_t WampRouter::RandomId() {
    std::uniform_int_distribution<std::uint64_t> ids(1, kMaxWampId);
    return ids(m_random);
}

void WampRouter::Note(const std::string &text) const {
    if (m_log)
        m_log(text);
}

void WampRouter::NoteRefusal(const Session &session, const std::string &text) const {
    if (m_refusalLog)
        m_refusalLog(session.origin, session.peer, text);
    else
        Note(text);
}

} // namespace ovkhost
