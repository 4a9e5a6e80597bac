// The host's WAMP router. Every WebSocket is a session of its own (its id, its origin,
// its subscriptions, its pending calls); the plug-in sees one connection of the host's,
// is subscribed while any session is (or the observer watches card events), gets the
// sessions' calls under request ids of the host's and publishes its events once, for the
// router to fan out.
//
// The router keeps the sessions (HELLO, WELCOME, GOODBYE, ABORT) and hands each message,
// its shape checked against its description in wamp_messages.h, to its broker
// (subscriptions, events) or its dealer (calls). Free of any transport: sessions and the
// plug-in are reached through the interfaces of wamp_ports.h, so tests and the fuzz
// harness drive it with fakes. Every entry point may be
// called from any thread. Messages to sessions are queued under the router's lock, so a
// session sees them in the order the router decided them (SUBSCRIBED before the first
// EVENT of that subscription, none after UNSUBSCRIBED); the plug-in is always called
// with no lock held, since it answers from inside the call.
#ifndef OVKHOST_WAMP_ROUTER_H
#define OVKHOST_WAMP_ROUTER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/router/wamp_broker.h"
#include "host/router/wamp_dealer.h"
#include "host/router/wamp_ids.h"
#include "host/router/wamp_messages.h"
#include "host/router/wamp_ports.h"
#include "host/router/wamp_router_session.h"

namespace ovkhost {

class WampRouter {
public:
    using Clock = std::chrono::steady_clock;
    using SessionKey = WampSessionKey;
    using Log = WampLog;
    // The line of a refused session, with whose it was (origin: its upgrade's Origin,
    // nullopt for none; peer: its address), for a log that bounds such lines per source.
    using RefusalLog = std::function<void(const std::optional<std::string> &origin,
                                          const std::string &peer, const std::string &line)>;

    using SessionState = WampSessionState;

    // Without refusalLog, refusal lines go to log like the others.
    WampRouter(WampPluginPort &plugin, WampRouterLimits limits, Log log = nullptr,
               RefusalLog refusalLog = nullptr);
    WampRouter(const WampRouter &) = delete;
    WampRouter &operator=(const WampRouter &) = delete;

    // Announces the host's connection to the plug-in; from then on it takes sessions.
    void Start();
    // Ends every session and tells the plug-in its connection is gone.
    void Finish();
    // The connection id the plug-in knows (0 before Start).
    std::uint64_t Connection() const;

    // A WebSocket upgraded with this Origin (nullopt: none); peer labels its log lines.
    SessionKey Open(std::shared_ptr<WampSessionSink> sink, std::optional<std::string> origin,
                    std::string peer);
    // One text message of the session; now is the time the message was taken.
    void Receive(SessionKey key, std::string_view text, Clock::time_point now = Clock::now());
    // A message the transport could not read (a frame of the wrong kind, MessagePack that
    // JSON cannot carry): ABORT with wamp.error.protocol_violation, then close with code;
    // ignored once the host has said GOODBYE.
    void Violation(SessionKey key, const std::string &why,
                   WampCloseCode code = WampCloseCode::Normal);
    // The transport is gone: the session ends without a word.
    void Closed(SessionKey key);
    // The HELLO time is over: true (and the session closed with 1008) when it sent none.
    bool HelloTimedOut(SessionKey key);
    // Shutdown: an open session is sent GOODBYE and true is returned, its client's GOODBYE
    // closes it with 1001, and so does ShutdownWaitOver; any other closes with 1001 now.
    bool Shutdown(SessionKey key);
    void ShutdownWaitOver(SessionKey key);

    // What the plug-in sends (SendWampMessage): false for another connection or a message
    // the router cannot place.
    bool FromPlugin(std::uint64_t connection, std::string_view text);

    // Answers the calls older than the call timeout with wamp.error.canceled.
    void ExpireCalls(Clock::time_point now);

    // Whose card events these are. While an HTTP request that may change it is in the
    // plug-in (HoldEvents .. ReleaseEvents), events go to nobody: they may already be
    // the next caller's. SetEventOrigin: from now on the sessions of origin (nullopt:
    // those without Origin) get them; ClearEventOrigin: nobody does.
    void HoldEvents();
    void ReleaseEvents();
    void SetEventOrigin(std::optional<std::string> origin);
    void ClearEventOrigin();

    // Whose card events they are (see WampCardEventOwner).
    using CardEventOwner = WampCardEventOwner;
    CardEventOwner CardEvents(Clock::time_point now = Clock::now()) const;
    // True when origin (nullopt: no Origin) may not enable or disable them now.
    bool CardEventsHeldFrom(const std::optional<std::string> &origin,
                            Clock::time_point now = Clock::now()) const;

    // The observer's WatchesCardEvents changed: the plug-in's subscription follows.
    void WatchersChanged();

    // Set before Start; it must outlive the router.
    void SetObserver(WampRouterObserver *observer) {
        m_observer = observer;
        m_broker.SetObserver(observer);
        m_dealer.SetObserver(observer);
    }

    // Open sessions (past HELLO) by the Origin of their upgrade ("" for none), and the
    // subscriptions of all sessions, for the admin interface.
    std::map<std::string, std::size_t> SessionsByOrigin() const;
    std::size_t SubscriptionCount() const;

    // For tests and the fuzz harness.
    std::size_t SessionCount() const;
    std::size_t PendingCallCount() const;
    bool AnySubscription() const;
    std::optional<SessionState> StateOf(SessionKey key) const;

private:
    using Session = WampRouterSession;
    using Work = WampPluginWork;

    void Join(SessionKey key, Session &session, const Json::Value &message, Work &work);
    void Dispatch(SessionKey key, Session &session, const Json::Value &message, std::int64_t type,
                  Clock::time_point now, Work &work);
    // Ends a session with ABORT: the message is queued, then the session ends as End does.
    void Abort(SessionKey key, Session &session, const char *reason, const std::string &why,
               WampCloseCode code, Work &work);
    // Ends a session: the transport is closed with code once its queue is out, and the
    // session's subscriptions and calls are dropped. The session is gone afterwards.
    void End(SessionKey key, WampCloseCode code, Work &work);
    // The same for a transport that is gone already.
    void Drop(SessionKey key, Work &work);
    // Drops a session's subscriptions and pending calls.
    void Release(SessionKey key, Session &session, Work &work);
    void Perform(Work &work);
    void SyncPluginSubscription();
    void Note(const std::string &text) const;
    void NoteRefusal(const Session &session, const std::string &text) const;

    WampPluginPort &m_plugin;
    const WampRouterLimits m_limits;
    const Log m_log;
    const RefusalLog m_refusalLog;
    WampRouterObserver *m_observer = nullptr;

    mutable std::mutex m_mutex;
    WampIds m_ids;
    WampBroker m_broker;
    WampDealer m_dealer;
    bool m_started = false;
    std::uint64_t m_connection = 0;
    SessionKey m_nextKey = 1;
    WampRouterSessions m_sessions;
    std::size_t m_joined = 0; // sessions past HELLO
    // The same by the Origin of their upgrade; only origins with a session are in it.
    WampBroker::JoinedByOrigin m_joinedByOrigin;
    std::set<std::uint64_t> m_sessionIds;
    bool m_syncing = false; // a thread is bringing the plug-in's subscription up to date
};

} // namespace ovkhost

#endif
