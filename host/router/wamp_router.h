// The host's WAMP router. Every WebSocket is a session of its own (its id, its origin,
// its subscriptions, its pending calls); the plug-in sees one connection of the host's,
// is subscribed while any session is (or the observer watches card events), gets the
// sessions' calls under request ids of the host's and publishes its events once, for the
// router to fan out.
//
// Free of any transport: sessions and the plug-in are reached through the two interfaces
// below, so tests and the fuzz harness drive it with fakes. Every entry point may be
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
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <json/value.h>

#include "host/base/host_limits.h"

namespace ovkhost {

// The close codes the router asks for.
enum class WampCloseCode : std::uint16_t {
    Normal = 1000,
    GoingAway = 1001,
    UnsupportedData = 1003,
    PolicyViolation = 1008,
};

// One session's side of the transport. Called with the router's lock held: neither call
// may call back into the router.
class WampSessionSink {
public:
    virtual ~WampSessionSink() = default;
    // Queues one message for the client; false when the session takes no more.
    virtual bool Send(std::string message) = 0;
    // Closes the WebSocket with code once what is queued has gone out.
    virtual void Close(WampCloseCode code) = 0;
};

// The plug-in's WAMP exports. Never called with a lock of the router held; the plug-in
// may call WampRouter::FromPlugin from inside Deliver.
class WampPluginPort {
public:
    virtual ~WampPluginPort() = default;
    virtual void Open(std::uint64_t connection) noexcept = 0;
    virtual void Close(std::uint64_t connection) noexcept = 0;
    virtual void Deliver(std::uint64_t connection, const std::string &message) noexcept = 0;
};

// What the router reports besides its log lines: for the host's counters and its admin
// event stream. Called with the router's lock held: no call may call back into the router.
class WampRouterObserver {
public:
    virtual ~WampRouterObserver() = default;
    virtual void SessionJoined() {}
    virtual void CallForwarded() {}
    // One EVENT queued to a subscription (queued), or refused by its session's queue.
    virtual void EventSent(bool queued) { (void)queued; }
    // An EVENT of the plug-in as it came, whoever gets it: origin is whose card events
    // they are (originSet false: nobody's), held that events are held back from every
    // session now, deliveredTo the subscriptions that took it.
    virtual void CardEvent(const Json::Value &message, const std::optional<std::string> &origin,
                           bool originSet, bool held, std::size_t deliveredTo) {
        (void)message, (void)origin, (void)originSet, (void)held, (void)deliveredTo;
    }
    // A session, subscription or call refused for a bound of WampRouterLimits.
    virtual void LimitRefusal(const std::string &peer, const std::string &why) {
        (void)peer, (void)why;
    }
    // Whether the plug-in is to publish card events even with no session subscribed, for
    // CardEvent to see them; WampRouter::WatchersChanged is to follow each change.
    virtual bool WatchesCardEvents() const { return false; }
};

struct WampRouterLimits {
    std::size_t sessions = kMaxWampSessions;
    std::size_t sessionsPerOrigin = kMaxWampSessionsPerOrigin;
    std::size_t subscriptions = kMaxWampSubscriptions; // per session
    std::size_t pendingCalls = kMaxWampPendingCalls;   // per session
    std::chrono::milliseconds callTimeout = kDefaultWampCallTimeout;
    std::chrono::milliseconds cardHoldGrace = kDefaultCardEventHoldGrace;
};

// WAMP ids lie in 1..2^53, so that they survive a trip through a double.
constexpr std::uint64_t kMaxWampId = 1ull << 53;

// Error and close reasons the router itself sends.
inline constexpr const char *kWampProtocolViolation = "wamp.error.protocol_violation";
inline constexpr const char *kWampNoSuchSubscription = "wamp.error.no_such_subscription";
inline constexpr const char *kWampTypeNotSupported = "wamp.error.message_type_not_supported";
inline constexpr const char *kWampCanceled = "wamp.error.canceled";
inline constexpr const char *kWampTooManySessions = "ovkhost.error.too_many_sessions";
inline constexpr const char *kWampTooManySubscriptions = "ovkhost.error.too_many_subscriptions";
inline constexpr const char *kWampTooManyCalls = "ovkhost.error.too_many_calls";

// The WELCOME for session id.
std::string MakeWelcome(std::uint64_t sessionId);

class WampRouter {
public:
    using Clock = std::chrono::steady_clock;
    using SessionKey = std::uint64_t;
    using Log = std::function<void(const std::string &)>;
    // The line of a refused session, with whose it was (origin: its upgrade's Origin,
    // nullopt for none; peer: its address), for a log that bounds such lines per source.
    using RefusalLog = std::function<void(const std::optional<std::string> &origin,
                                          const std::string &peer, const std::string &line)>;

    enum class SessionState {
        Establishing, // upgraded, waiting for HELLO
        Established,  // HELLO answered with WELCOME
        ShuttingDown, // the host sent GOODBYE and waits for the client's
    };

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

    // Whose card events they are. The origin that enabled them holds them while a session
    // of it is open, and for the limits' cardHoldGrace after its last one closed (a reload,
    // a reconnect): another origin's enabling or disabling is refused meanwhile, so a
    // background tab of one site cannot take the taps a person makes for another.
    struct CardEventOwner {
        bool enabled = false;              // some request enabled them
        std::optional<std::string> origin; // by whom (nullopt: a request without Origin)
        bool held = false;                 // a session of that origin is open, or was just now
        bool inGrace = false;              // held, though its last session has closed
    };
    CardEventOwner CardEvents(Clock::time_point now = Clock::now()) const;
    // True when origin (nullopt: no Origin) may not enable or disable them now.
    bool CardEventsHeldFrom(const std::optional<std::string> &origin,
                            Clock::time_point now = Clock::now()) const;

    // The observer's WatchesCardEvents changed: the plug-in's subscription follows.
    void WatchersChanged();

    // Set before Start; it must outlive the router.
    void SetObserver(WampRouterObserver *observer) { m_observer = observer; }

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
    struct Subscription {
        std::string topic;
        std::uint64_t id = 0;
    };
    struct Session {
        std::shared_ptr<WampSessionSink> sink;
        std::optional<std::string> origin;
        std::string peer;
        SessionState state = SessionState::Establishing;
        std::uint64_t id = 0;
        std::vector<Subscription> subscriptions;
        std::size_t pendingCalls = 0;
    };
    struct PendingCall {
        SessionKey session = 0;
        std::uint64_t requestId = 0; // the client's
        std::string procedure;
        Clock::time_point deadline;
    };
    // What a message asks of the plug-in, carried out once the lock is released.
    struct Work {
        std::vector<std::string> toPlugin;
        bool syncSubscription = false;
    };

    void Join(SessionKey key, Session &session, const Json::Value &message, Work &work);
    void Dispatch(SessionKey key, Session &session, const Json::Value &message, std::int64_t type,
                  Clock::time_point now, Work &work);
    void Subscribe(SessionKey key, Session &session, const Json::Value &message, std::uint64_t id,
                   Work &work);
    void Unsubscribe(SessionKey key, Session &session, const Json::Value &message, std::uint64_t id,
                     Work &work);
    void Call(SessionKey key, Session &session, const Json::Value &message, std::uint64_t id,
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
    bool DeliverEvent(const Json::Value &message);
    bool RouteAnswer(const Json::Value &message, bool error);
    void Perform(Work &work);
    void SyncPluginSubscription();
    std::uint64_t NextRequestId();
    std::uint64_t RandomId();
    // A random id not in inUse, added to it.
    std::uint64_t ReserveId(std::set<std::uint64_t> &inUse);
    void Note(const std::string &text) const;
    void NoteRefusal(const Session &session, const std::string &text) const;

    WampPluginPort &m_plugin;
    const WampRouterLimits m_limits;
    const Log m_log;
    const RefusalLog m_refusalLog;
    WampRouterObserver *m_observer = nullptr;

    mutable std::mutex m_mutex;
    std::mt19937_64 m_random;
    bool m_started = false;
    std::uint64_t m_connection = 0;
    SessionKey m_nextKey = 1;
    std::unordered_map<SessionKey, Session> m_sessions;
    std::size_t m_joined = 0; // sessions past HELLO
    // The same by the Origin of their upgrade; only origins with a session are in it.
    std::map<std::optional<std::string>, std::size_t> m_joinedByOrigin;
    std::set<std::uint64_t> m_sessionIds;
    std::set<std::uint64_t> m_subscriptionIds;
    std::size_t m_subscriptions = 0;              // of all sessions together
    std::map<std::uint64_t, PendingCall> m_calls; // by the host's request id
    std::uint64_t m_nextRequestId = 1;
    // The plug-in's subscription as told to it, and the id its SUBSCRIBED gave.
    bool m_pluginSubscribed = false;
    bool m_syncing = false; // a thread is bringing the plug-in's subscription up to date
    std::uint64_t m_pluginSubscriptionId = 0;
    // Who gets card events.
    bool m_eventOriginSet = false;
    std::optional<std::string> m_eventOrigin;
    std::size_t m_eventHolds = 0;
    // When the holder's last session closed; unset while one is open or nobody holds them.
    std::optional<Clock::time_point> m_holderLeftAt;
};

} // namespace ovkhost

#endif
