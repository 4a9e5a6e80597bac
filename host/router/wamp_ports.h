// What the WAMP router talks to and is bounded by: a session's transport, the plug-in's
// WAMP exports, the observer of what it does, and its limits.
#ifndef OVKHOST_WAMP_PORTS_H
#define OVKHOST_WAMP_PORTS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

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

} // namespace ovkhost

#endif
