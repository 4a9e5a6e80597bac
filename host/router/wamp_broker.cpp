/*
 * Keeps the topics each WAMP session has subscribed to and passes the plug-in's events to the
 * sessions of the one origin that holds them. All sessions share a single plug-in subscription:
 * when their total leaves or reaches zero, the methods set work.syncSubscription, TakePluginChange
 * then says whether the plug-in must be told, and PluginRequest writes the message.
 * m_subscriptions is the sum of all lists in m_bySession, and a session without subscriptions has
 * no entry there. Nothing here locks, so calls must not overlap.
 */
#include "host/router/wamp_broker.h"

#include <algorithm>

#include "host/router/wamp_messages.h"

namespace ovkhost {
namespace {

// The plug-in reads no topic: any subscribes it to the engine's events.
constexpr const char *kPluginTopic = "ovkhost.events";

// Holds numbers alone and so needs no JSON escaping: request 7 with subscription 12 gives
// "[33,7,12]".
std::string SubscribedText(std::uint64_t request, std::uint64_t subscription) {
    return "[33," + std::to_string(request) + "," + std::to_string(subscription) + "]";
}

} // namespace

WampBroker::WampBroker(const WampRouterLimits &limits, WampIds &ids)
    : m_limits(limits), m_ids(ids) {}

// The caller must have checked the message's shape already: element 3 is read as a string without
// a test.
void WampBroker::Subscribe(WampSessionKey key, WampRouterSession &session,
                           const Json::Value &message, std::uint64_t request,
                           WampPluginWork &work) {
    std::string topic = message[3].asString();
    std::vector<Subscription> &subscriptions = m_bySession[key];
    // Looked up before the limit is tested, so a session that is at its limit can still repeat a
    // topic and get its existing id back.
    auto same = std::find_if(subscriptions.begin(), subscriptions.end(),
                             [&](const Subscription &s) { return s.topic == topic; });
    if (same != subscriptions.end()) {
        // Subscribed already: WAMP answers with the same subscription.
        session.sink->Send(SubscribedText(request, same->id));
        return;
    }
    if (subscriptions.size() >= m_limits.subscriptions) {
        session.sink->Send(WampErrorText(wamp::kSubscribe, request, kWampTooManySubscriptions));
        if (m_observer)
            m_observer->LimitRefusal(session.peer, "more than " +
                                                       std::to_string(m_limits.subscriptions) +
                                                       " subscriptions of one WAMP session");
        // The lookup with [] above created an entry for a new session. With a limit of 0 it would
        // stay behind empty, so it is removed; the reference subscriptions is invalid from then
        // on.
        if (subscriptions.empty())
            m_bySession.erase(key);
        return;
    }
    const std::uint64_t subscription = m_ids.Reserve(m_subscriptionIds);
    subscriptions.push_back({std::move(topic), subscription});
    // Only the step from 0 to 1 concerns the plug-in; further subscriptions are served by the one
    // it already has.
    if (++m_subscriptions == 1)
        work.syncSubscription = true;
    session.sink->Send(SubscribedText(request, subscription));
}

void WampBroker::Unsubscribe(WampSessionKey key, WampRouterSession &session,
                             const Json::Value &message, std::uint64_t request,
                             WampPluginWork &work) {
    // The result is dereferenced untested, so element 2 must already be known to hold a valid id.
    const std::uint64_t subscription = *WampIdOf(message[2]);
    auto mine = m_bySession.find(key);
    if (mine != m_bySession.end()) {
        std::vector<Subscription> &subscriptions = mine->second;
        // Searches this session's own list, so naming another session's subscription id gets the
        // "no such subscription" error and leaves that session alone.
        auto it = std::find_if(subscriptions.begin(), subscriptions.end(),
                               [&](const Subscription &s) { return s.id == subscription; });
        if (it != subscriptions.end()) {
            // The id is given up first, because erasing the list element invalidates the iterator
            // it is read from.
            m_subscriptionIds.erase(it->id);
            subscriptions.erase(it);
            if (subscriptions.empty())
                m_bySession.erase(mine);
            if (--m_subscriptions == 0)
                work.syncSubscription = true;
            session.sink->Send("[35," + std::to_string(request) + "]");
            return;
        }
    }
    session.sink->Send(WampErrorText(wamp::kUnsubscribe, request, kWampNoSuchSubscription));
}

// Drops all of a session's subscriptions without answering it. A second call for the same key
// finds no entry and changes nothing, so the total is not reduced twice.
void WampBroker::Release(WampSessionKey key, WampPluginWork &work) {
    auto mine = m_bySession.find(key);
    if (mine == m_bySession.end())
        return;
    for (const Subscription &s : mine->second)
        m_subscriptionIds.erase(s.id);
    m_subscriptions -= mine->second.size();
    m_bySession.erase(mine);
    if (m_subscriptions == 0)
        work.syncSubscription = true;
}

void WampBroker::Deliver(const Json::Value &message, const WampRouterSessions &sessions) {
    // [36, Subscription, Publication, Details|dict, Arguments|list?, ArgumentsKw|dict?]:
    // only the arguments go on, under the session's subscription and a publication of the
    // host's.
    if (!m_eventOriginSet || m_eventHolds > 0 || m_subscriptions == 0) {
        // Whose events they are is told as it stands: a page that enabled events but
        // subscribed to none is not the same as no page at all.
        if (m_observer)
            m_observer->CardEvent(message, m_eventOrigin, m_eventOriginSet, m_eventHolds > 0, 0);
        return; // nobody may see it
    }
    // The part that is the same for all receivers is built once. With Arguments [1], subscription
    // 12 and publication 77, a session gets "[36,12,77,{},[1]]".
    std::string tail = ",{}";
    if (message.size() > 4)
        tail += "," + WampText(message[4]);
    if (message.size() > 5)
        tail += "," + WampText(message[5]);
    tail += "]";
    std::string publication = std::to_string(m_ids.Random());
    std::size_t delivered = 0;
    for (const auto &[key, subscriptions] : m_bySession) {
        auto it = sessions.find(key);
        if (it == sessions.end())
            continue;
        const WampRouterSession &session = it->second;
        // Origins are optional values, and two absent ones compare equal: sessions without an
        // origin get the events when the holder has none either.
        if (session.state != WampSessionState::Established || session.origin != m_eventOrigin)
            continue;
        for (const Subscription &s : subscriptions) {
            bool queued =
                session.sink->Send("[36," + std::to_string(s.id) + "," + publication + tail);
            // Counts messages, not sessions: a session with two topics is sent the event twice,
            // under two ids.
            delivered += queued ? 1 : 0;
            if (m_observer)
                m_observer->EventSent(queued);
        }
    }
    if (m_observer)
        m_observer->CardEvent(message, m_eventOrigin, true, false, delivered);
}

// Returns true to subscribe, false to unsubscribe, or nothing when the plug-in's state already
// fits, as after a subscribe and unsubscribe in quick succession. The new state is recorded at
// once, so the caller must act on the answer; a repeated call will not give it again.
std::optional<bool> WampBroker::TakePluginChange(bool started) {
    bool wanted =
        started && (m_subscriptions > 0 || (m_observer && m_observer->WatchesCardEvents()));
    if (wanted == m_pluginSubscribed)
        return std::nullopt;
    m_pluginSubscribed = wanted;
    return wanted;
}

std::string WampBroker::PluginRequest(bool subscribe, std::uint64_t request) const {
    if (subscribe)
        return "[32," + std::to_string(request) + ",{},\"" + kPluginTopic + "\"]";
    // Zero means no id is known from the plug-in; 1 takes its place because WAMP ids start at 1.
    std::uint64_t subscription = m_pluginSubscriptionId ? m_pluginSubscriptionId : 1;
    return "[34," + std::to_string(request) + "," + std::to_string(subscription) + "]";
}

void WampBroker::ReleaseEvents() {
    // Holds are counted, so events flow again after the last one is released; a surplus release
    // leaves the count at zero.
    if (m_eventHolds > 0)
        --m_eventHolds;
}

void WampBroker::SetEventOrigin(std::optional<std::string> origin) {
    // The holder enabling again (a reloaded page before its session is back) keeps its grace.
    if (!m_eventOriginSet || m_eventOrigin != origin)
        m_holderLeftAt.reset();
    // The separate flag is needed because an absent origin is a valid holder and cannot also mean
    // "nobody".
    m_eventOriginSet = true;
    m_eventOrigin = std::move(origin);
}

void WampBroker::ClearEventOrigin() {
    m_eventOriginSet = false;
    m_eventOrigin.reset();
    m_holderLeftAt.reset();
}

void WampBroker::OriginJoined(const std::optional<std::string> &origin) {
    if (m_eventOriginSet && origin == m_eventOrigin)
        m_holderLeftAt.reset(); // the holder is back: it holds them as before
}

void WampBroker::OriginLeft(const std::optional<std::string> &origin) {
    // Has no effect on CardEvents while another session of that origin is still joined, since
    // being joined is enough to hold the events.
    if (m_eventOriginSet && origin == m_eventOrigin)
        m_holderLeftAt = Clock::now();
}

WampCardEventOwner WampBroker::CardEvents(Clock::time_point now,
                                          const JoinedByOrigin &joined) const {
    WampCardEventOwner owner;
    owner.enabled = m_eventOriginSet;
    owner.origin = m_eventOrigin;
    if (m_eventOriginSet) {
        // Grace applies once no session of the holder is joined. With a grace of 5 seconds and a
        // departure at second 10, second 14 is within it and second 15 is not. This only reports:
        // when the grace runs out, the origin stays set until it is replaced or cleared.
        owner.inGrace = joined.count(m_eventOrigin) == 0 && m_holderLeftAt &&
                        now - *m_holderLeftAt < m_limits.cardHoldGrace;
        owner.held = joined.count(m_eventOrigin) > 0 || owner.inGrace;
    }
    return owner;
}

} // namespace ovkhost
