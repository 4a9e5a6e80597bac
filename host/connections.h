// The open connections: their number (bounded, and WebSockets to a share of it) and a way
// to stop them all at shutdown.
#ifndef OVKHOST_CONNECTIONS_H
#define OVKHOST_CONNECTIONS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace ovkhost {

// A live connection as the registry sees it. Both calls may come from any thread.
class Connection {
public:
    virtual ~Connection() = default;
    // Finish what is in flight, then close.
    virtual void Stop() = 0;
    // Close now.
    virtual void Abort() = 0;
};

class ConnectionRegistry;

// One admitted connection's place in the count. Move-only; gives the place back when
// destroyed, so the count holds whatever path a connection ends by.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    ConnectionSlot(ConnectionRegistry *registry, std::uint64_t key)
        : m_registry(registry), m_key(key) {}
    ConnectionSlot(ConnectionSlot &&other) noexcept { *this = std::move(other); }
    ConnectionSlot &operator=(ConnectionSlot &&other) noexcept;
    ConnectionSlot(const ConnectionSlot &) = delete;
    ConnectionSlot &operator=(const ConnectionSlot &) = delete;
    ~ConnectionSlot() { Release(); }

    explicit operator bool() const { return m_registry != nullptr; }
    // The connection object now holding this place (replaced on a WebSocket upgrade).
    void Attach(const std::shared_ptr<Connection> &connection);
    // Counts this place among the WebSockets; false (and unchanged) when they hold their
    // share of the limit already.
    bool TakeWebSocketShare();
    void Release();

private:
    ConnectionRegistry *m_registry = nullptr;
    std::uint64_t m_key = 0;
};

class ConnectionRegistry {
public:
    explicit ConnectionRegistry(std::size_t maxConnections);

    // An empty slot when the limit is reached or the host is stopping.
    ConnectionSlot Admit();
    std::size_t Count() const;
    // Of those, the connections upgraded to WebSockets.
    std::size_t WebSocketCount() const;
    // Connections admitted since the start, closed ones included.
    std::uint64_t Admitted() const;

    // Shutdown: admits nothing more and asks every connection to stop. onEmpty runs once
    // (on the thread that closes the last connection, or here) when none is left.
    void StopAll(std::function<void()> onEmpty);
    void AbortAll();

private:
    friend class ConnectionSlot;
    void Attach(std::uint64_t key, const std::weak_ptr<Connection> &connection);
    bool TakeWebSocketShare(std::uint64_t key);
    void Release(std::uint64_t key);

    struct Entry {
        std::weak_ptr<Connection> connection;
        bool webSocket = false;
    };

    mutable std::mutex m_mutex;
    std::size_t m_max;
    std::size_t m_maxWebSockets;
    std::size_t m_webSockets = 0;
    std::uint64_t m_nextKey = 1;
    std::unordered_map<std::uint64_t, Entry> m_connections;
    bool m_stopping = false;
    std::function<void()> m_onEmpty;
};

} // namespace ovkhost

#endif
