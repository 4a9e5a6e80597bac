/*
 * Counts open connections and gives each a numbered entry that lasts as long as its
 * ConnectionSlot. Admit makes the entry, Attach ties the connection object to it,
 * TakeWebSocketShare may count it as a WebSocket, and Release undoes all of this. One mutex guards
 * the table and the counts, but connections and the shutdown callback are called with it unlocked.
 * Slots hold a plain pointer to the registry, which must therefore outlive them.
 */
#include "host/transport/connections.h"

#include <vector>

#include "host/base/host_limits.h"

namespace ovkhost {

// The place held so far is given back before the other's is taken over, and other is left empty so
// that its destructor releases nothing.
ConnectionSlot &ConnectionSlot::operator=(ConnectionSlot &&other) noexcept {
    if (this != &other) {
        Release();
        m_registry = other.m_registry;
        m_key = other.m_key;
        other.m_registry = nullptr;
        other.m_key = 0;
    }
    return *this;
}

void ConnectionSlot::Attach(const std::shared_ptr<Connection> &connection) {
    if (m_registry)
        m_registry->Attach(m_key, connection);
}

// An empty slot has no place to count and answers AllTaken.
WebSocketPlace ConnectionSlot::TakeWebSocketShare(const std::optional<std::string> &origin) {
    return m_registry ? m_registry->TakeWebSocketShare(m_key, origin) : WebSocketPlace::AllTaken;
}

// The pointer is cleared first, so a second call, or the destructor after it, does nothing.
void ConnectionSlot::Release() {
    if (m_registry) {
        ConnectionRegistry *registry = m_registry;
        m_registry = nullptr;
        registry->Release(m_key);
    }
}

ConnectionRegistry::ConnectionRegistry(std::size_t maxConnections)
    : m_max(maxConnections), m_maxWebSockets(MaxWebSockets(maxConnections)),
      m_maxWebSocketsPerOrigin(MaxWebSocketsPerOrigin(maxConnections)) {}

ConnectionSlot ConnectionRegistry::Admit() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping || m_connections.size() >= m_max)
        return {};
    // Keys are not reused, so a released key cannot reach a later connection's entry.
    std::uint64_t key = m_nextKey++;
    m_connections.emplace(key, Entry());
    return ConnectionSlot(this, key);
}

std::size_t ConnectionRegistry::Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.size();
}

std::size_t ConnectionRegistry::WebSocketCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_webSockets;
}

std::uint64_t ConnectionRegistry::Admitted() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Keys start at 1: after three admissions m_nextKey is 4 and the answer is 3.
    return m_nextKey - 1;
}

// Held weakly, so the registry does not keep a finished connection alive.
void ConnectionRegistry::Attach(std::uint64_t key, const std::weak_ptr<Connection> &connection) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_connections.find(key);
    if (it != m_connections.end())
        it->second.connection = connection;
}

WebSocketPlace ConnectionRegistry::TakeWebSocketShare(std::uint64_t key,
                                                      const std::optional<std::string> &origin) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_connections.find(key);
    if (it == m_connections.end())
        return WebSocketPlace::AllTaken;
    // Asked before the limits, so a place already counted is neither refused nor counted twice.
    if (it->second.webSocket)
        return WebSocketPlace::Taken;
    if (m_webSockets >= m_maxWebSockets)
        return WebSocketPlace::AllTaken;
    // nullopt is a key like any other, so callers without Origin share one budget.
    auto held = m_webSocketsByOrigin.find(origin);
    if (held != m_webSocketsByOrigin.end() && held->second >= m_maxWebSocketsPerOrigin)
        return WebSocketPlace::OriginShareTaken;
    ++m_webSocketsByOrigin[origin];
    it->second.webSocket = true;
    it->second.origin = origin;
    ++m_webSockets;
    return WebSocketPlace::Taken;
}

void ConnectionRegistry::Release(std::uint64_t key) {
    std::function<void()> onEmpty;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_connections.find(key);
        if (it != m_connections.end()) {
            if (it->second.webSocket) {
                --m_webSockets;
                auto held = m_webSocketsByOrigin.find(it->second.origin);
                if (held != m_webSocketsByOrigin.end() && --held->second == 0)
                    m_webSocketsByOrigin.erase(held);
            }
            m_connections.erase(it);
        }
        // Moved out under the lock, the callback can run only once, and it runs after the lock is
        // gone, so it may call the registry.
        if (m_stopping && m_connections.empty() && m_onEmpty) {
            onEmpty = std::move(m_onEmpty);
            m_onEmpty = nullptr;
        }
    }
    if (onEmpty)
        onEmpty();
}

void ConnectionRegistry::StopAll(std::function<void()> onEmpty) {
    // Declared outside the locked block: dropping the last reference to a connection can destroy
    // its slot, whose Release takes the same mutex.
    std::vector<std::shared_ptr<Connection>> live;
    bool emptyNow = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        if (m_connections.empty()) {
            emptyNow = true;
        } else {
            // Handed over only while connections remain; otherwise onEmpty stays here for the call
            // at the end.
            m_onEmpty = std::move(onEmpty);
        }
        for (auto &entry : m_connections)
            if (auto connection = entry.second.connection.lock())
                live.push_back(std::move(connection));
    }
    for (auto &connection : live)
        connection->Stop();
    if (emptyNow && onEmpty)
        onEmpty();
}

// Collects under the lock and aborts after it, as StopAll does, but leaves m_stopping alone:
// admission is closed by StopAll only.
void ConnectionRegistry::AbortAll() {
    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto &entry : m_connections)
            if (auto connection = entry.second.connection.lock())
                live.push_back(std::move(connection));
    }
    for (auto &connection : live)
        connection->Abort();
}

} // namespace ovkhost
