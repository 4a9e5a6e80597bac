// The admin interface's event stream: every card event the plug-in publishes and every
// refusal, as one JSON object per line, handed to each reader of GET /events. Publishing
// never waits for a reader: each has a bounded queue, and one that lets it fill is dropped.
// Nothing is formatted while nobody reads.
#ifndef OVKHOST_ADMIN_EVENTS_H
#define OVKHOST_ADMIN_EVENTS_H

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "host/router/wamp_router.h"
#include "host/telemetry/host_metrics.h"

namespace ovkhost {

// One reader's lines, waiting to be written.
class AdminEventQueue {
public:
    AdminEventQueue(std::size_t maxLines, std::function<void()> wake)
        : m_maxLines(maxLines), m_wake(std::move(wake)) {}

    // Moves what waits into out; false once the queue overflowed (the reader is to go).
    bool Take(std::deque<std::string> &out);

private:
    friend class AdminEventHub;
    void Push(const std::string &line);

    const std::size_t m_maxLines;
    const std::function<void()> m_wake; // never calls back into the hub
    std::mutex m_mutex;
    std::deque<std::string> m_lines;
    bool m_overflowed = false;
};

class AdminEventHub {
public:
    std::shared_ptr<AdminEventQueue> Subscribe(std::size_t maxLines, std::function<void()> wake);
    void Unsubscribe(const std::shared_ptr<AdminEventQueue> &queue);
    bool HasReaders() const { return m_readers.load(std::memory_order_relaxed) > 0; }
    // Called, outside the hub's lock, when the first reader comes and when the last goes;
    // it must outlive the readers (or be replaced by nullptr first).
    void SetReadersChanged(std::function<void()> changed);
    // event is one object; its "time" is added here.
    void Publish(const Json::Value &event);

private:
    std::atomic<std::size_t> m_readers{0};
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<AdminEventQueue>> m_queues;
    std::function<void()> m_readersChanged;
};

AdminEventHub &AdminEvents();

// text with each byte of 0x80 and above as \xNN: put raw into JSON they would be read as
// UTF-8 (or replaced), and the operator would not see the bytes that were sent.
std::string EscapeHighBytes(std::string_view text);

// Counts a refusal and streams it: {"type": "refusal", "reason", "peer", "detail"}.
void NoteRefusal(RefusalReason reason, std::string_view peer, std::string_view detail);

// Streams an EVENT the plug-in published, [36, Subscription, Publication, Details,
// Arguments?, ArgumentsKw?]: {"type": "card-event", "origin" (whose events they are,
// null for sessions without Origin or nobody's), "event", "data", "sessions", and
// "held": true when the host held it back from every session}.
void NoteCardEvent(const Json::Value &message, const std::optional<std::string> &origin,
                   bool originSet, bool held, std::size_t deliveredTo);

// The router's reports, into the counters and the event stream.
class HostRouterObserver : public WampRouterObserver {
public:
    void SessionJoined() override { Metrics().CountWampSession(); }
    void CallForwarded() override { Metrics().CountWampCall(); }
    void EventSent(bool queued) override {
        queued ? Metrics().CountEventDelivered() : Metrics().CountEventDropped();
    }
    void CardEvent(const Json::Value &message, const std::optional<std::string> &origin,
                   bool originSet, bool held, std::size_t deliveredTo) override {
        NoteCardEvent(message, origin, originSet, held, deliveredTo);
    }
    void LimitRefusal(const std::string &peer, const std::string &why) override {
        NoteRefusal(RefusalReason::Limits, peer, why);
    }
    // A reader of the event stream sees the taps even when no page has subscribed.
    bool WatchesCardEvents() const override { return AdminEvents().HasReaders(); }
};

} // namespace ovkhost

#endif
