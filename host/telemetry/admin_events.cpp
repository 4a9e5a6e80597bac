/*
 * Carries events as JSON lines from the code that reports them to the readers that write them out.
 * The note functions build an object only while someone reads, and Publish turns it into a single
 * line that it pushes into every subscribed queue. Each push wakes that queue's reader, which then
 * collects its lines with Take. Publishing takes the hub's lock first and a queue's lock inside
 * it, so nothing may take them in the other order.
 */
#include "host/telemetry/admin_events.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "rules/json_object.h"
#include "rules/utc_time_text.h"

namespace ovkhost {

// Appends behind whatever out already holds. After an overflow there is nothing left to move,
// since Push has emptied the queue.
bool AdminEventQueue::Take(std::deque<std::string> &out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto &line : m_lines)
        out.push_back(std::move(line));
    m_lines.clear();
    return !m_overflowed;
}

void AdminEventQueue::Push(const std::string &line) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The overflow is final: the reader was woken when it happened, so later lines are
        // discarded without another wake.
        if (m_overflowed)
            return;
        // With m_maxLines at 2, a third line arriving before a Take discards both waiting lines
        // and sets the flag.
        if (m_lines.size() >= m_maxLines) {
            m_overflowed = true;
            m_lines.clear();
        } else {
            m_lines.push_back(line);
        }
    }
    // Runs with the queue's lock released but, under Publish, with the hub's lock still held.
    m_wake();
}

std::shared_ptr<AdminEventQueue> AdminEventHub::Subscribe(std::size_t maxLines,
                                                          std::function<void()> wake) {
    auto queue = std::make_shared<AdminEventQueue>(maxLines, std::move(wake));
    std::function<void()> changed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queues.push_back(queue);
        // HasReaders reads this count without the lock, so it is only a hint; the list itself is
        // touched only under the lock.
        m_readers.store(m_queues.size(), std::memory_order_relaxed);
        if (m_queues.size() == 1)
            changed = m_readersChanged;
    }
    // Outside the lock: it may publish itself (the router's card events come through here).
    if (changed)
        changed();
    return queue;
}

void AdminEventHub::Unsubscribe(const std::shared_ptr<AdminEventQueue> &queue) {
    std::function<void()> changed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto gone = std::remove(m_queues.begin(), m_queues.end(), queue);
        // Must be worked out before the erase, which invalidates gone. Unsubscribing the same
        // queue twice therefore reports the last reader's going only once.
        bool removed = gone != m_queues.end();
        m_queues.erase(gone, m_queues.end());
        m_readers.store(m_queues.size(), std::memory_order_relaxed);
        if (removed && m_queues.empty())
            changed = m_readersChanged;
    }
    if (changed)
        changed();
}

void AdminEventHub::SetReadersChanged(std::function<void()> changed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readersChanged = std::move(changed);
}

void AdminEventHub::Publish(const Json::Value &event) {
    Json::Value stamped = event;
    stamped["time"] = ovk::rules::UtcTimeText(std::time(nullptr));
    // Serialised before the lock is taken, and once for all readers.
    std::string line = ovk::rules::CompactJson(stamped);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &queue : m_queues)
        queue->Push(line);
}

AdminEventHub &AdminEvents() {
    static AdminEventHub hub;
    return hub;
}

std::string EscapeHighBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where plain char is signed, a high byte would be negative and pass the test below as
        // ASCII.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            out.push_back(c);
            continue;
        }
        // Backslash, x, two digits and the terminator: the bytes C3 A9 come out as \xc3\xa9.
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", u);
        out += hex;
    }
    return out;
}

void NoteRefusal(RefusalReason reason, std::string_view peer, std::string_view detail) {
    // Counted before the reader check, so the metrics include refusals nobody watched.
    Metrics().CountRefusal(reason);
    AdminEventHub &hub = AdminEvents();
    if (!hub.HasReaders())
        return;
    Json::Value event(Json::objectValue);
    event["type"] = "refusal";
    event["reason"] = RefusalName(reason);
    event["peer"] = EscapeHighBytes(peer);
    event["detail"] = EscapeHighBytes(detail);
    hub.Publish(event);
}

void NoteCardEvent(const Json::Value &message, const std::optional<std::string> &origin,
                   bool originSet, bool held, std::size_t deliveredTo) {
    AdminEventHub &hub = AdminEvents();
    if (!hub.HasReaders())
        return;
    Json::Value event(Json::objectValue);
    event["type"] = "card-event";
    event["origin"] = originSet && origin ? Json::Value(*origin) : Json::Value(Json::nullValue);
    const Json::Value &arguments = message.size() > 4 ? message[4] : Json::Value::nullSingleton();
    // An event name or data that is not a string is left out of the line, not converted.
    if (arguments.isArray() && !arguments.empty() && arguments[0].isString())
        event["event"] = arguments[0];
    if (arguments.isArray() && arguments.size() > 1 && arguments[1].isString())
        event["data"] = arguments[1];
    if (message.size() > 5)
        event["argumentsKw"] = message[5];
    event["sessions"] = static_cast<Json::UInt64>(deliveredTo);
    if (held)
        event["held"] = true;
    hub.Publish(event);
}

} // namespace ovkhost
