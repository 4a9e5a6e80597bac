// The router's broker: the sessions' subscriptions, the plug-in's one subscription that
// stands for all of them, and who gets the card events the plug-in publishes. Called by
// the router with its lock held, on messages whose shapes it has checked.
#ifndef OVKHOST_WAMP_BROKER_H
#define OVKHOST_WAMP_BROKER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <json/value.h>

#include "host/router/wamp_ids.h"
#include "host/router/wamp_router_session.h"

namespace ovkhost {

// Whose card events they are. The origin that enabled them holds them while a session of
// it is open, and for the limits' cardHoldGrace after its last one closed (a reload, a
// reconnect): another origin's enabling or disabling is refused meanwhile, so a
// background tab of one site cannot take the taps a person makes for another.
struct WampCardEventOwner {
    bool enabled = false;              // some request enabled them
    std::optional<std::string> origin; // by whom (nullopt: a request without Origin)
    bool held = false;                 // a session of that origin is open, or was just now
    bool inGrace = false;              // held, though its last session has closed
};

class WampBroker {
public:
    using Clock = std::chrono::steady_clock;
    // Open sessions (past HELLO) by the Origin of their upgrade.
    using JoinedByOrigin = std::map<std::optional<std::string>, std::size_t>;

    WampBroker(const WampRouterLimits &limits, WampIds &ids);
    void SetObserver(WampRouterObserver *observer) { m_observer = observer; }

    // SUBSCRIBE [32, Request, Options, Topic] of session key, answered SUBSCRIBED or ERROR.
    void Subscribe(WampSessionKey key, WampRouterSession &session, const Json::Value &message,
                   std::uint64_t request, WampPluginWork &work);
    // UNSUBSCRIBE [34, Request, Subscription], answered UNSUBSCRIBED or ERROR.
    void Unsubscribe(WampSessionKey key, WampRouterSession &session, const Json::Value &message,
                     std::uint64_t request, WampPluginWork &work);
    // The session's subscriptions dropped.
    void Release(WampSessionKey key, WampPluginWork &work);

    // An EVENT of the plug-in, fanned out to the subscriptions of the sessions of the
    // origin that enabled card events, unless they are held.
    void Deliver(const Json::Value &message, const WampRouterSessions &sessions);

    // The plug-in's subscription: what it is to be now (subscribed while any session is,
    // or while the observer watches card events) when that is not what it was last told;
    // the message that tells it so; the id its SUBSCRIBED gave.
    std::optional<bool> TakePluginChange(bool started);
    std::string PluginRequest(bool subscribe, std::uint64_t request) const;
    void PluginSubscribed(std::uint64_t subscription) { m_pluginSubscriptionId = subscription; }

    // Who gets card events (see WampRouter).
    void HoldEvents() { ++m_eventHolds; }
    void ReleaseEvents();
    void SetEventOrigin(std::optional<std::string> origin);
    void ClearEventOrigin();
    // A session of origin joined, or the last one of origin left.
    void OriginJoined(const std::optional<std::string> &origin);
    void OriginLeft(const std::optional<std::string> &origin);
    WampCardEventOwner CardEvents(Clock::time_point now, const JoinedByOrigin &joined) const;

    std::size_t Count() const { return m_subscriptions; }

private:
    struct Subscription {
        std::string topic;
        std::uint64_t id = 0;
    };

    const WampRouterLimits &m_limits;
    WampIds &m_ids;
    WampRouterObserver *m_observer = nullptr;

    std::unordered_map<WampSessionKey, std::vector<Subscription>> m_bySession;
    std::set<std::uint64_t> m_subscriptionIds;
    std::size_t m_subscriptions = 0; // of all sessions together
    // The plug-in's subscription as told to it, and the id its SUBSCRIBED gave.
    bool m_pluginSubscribed = false;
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
