// The open connections: their number (bounded, WebSockets to a share of it and each origin
// to a share of that) and a way to stop them all at shutdown.
#ifndef OVKHOST_CONNECTIONS_H
#define OVKHOST_CONNECTIONS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// What asking for a WebSocket's place gave.
enum class WebSocketPlace {
    Taken,
    AllTaken,         // the WebSockets hold their share of the connection limit
    OriginShareTaken, // this origin holds its share of the WebSockets' places
};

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
    // Counts this place among the WebSockets of origin (nullopt: upgrades without Origin);
    // unchanged unless Taken.
    WebSocketPlace TakeWebSocketShare(const std::optional<std::string> &origin);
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
    // What one origin may hold of them.
    std::size_t WebSocketsPerOrigin() const { return m_maxWebSocketsPerOrigin; }
    // Connections admitted since the start, closed ones included.
    std::uint64_t Admitted() const;

    // Shutdown: admits nothing more and asks every connection to stop. onEmpty runs once
    // (on the thread that closes the last connection, or here) when none is left.
    void StopAll(std::function<void()> onEmpty);
    void AbortAll();

private:
    friend class ConnectionSlot;
    void Attach(std::uint64_t key, const std::weak_ptr<Connection> &connection);
    WebSocketPlace TakeWebSocketShare(std::uint64_t key, const std::optional<std::string> &origin);
    void Release(std::uint64_t key);

    struct Entry {
        std::weak_ptr<Connection> connection;
        bool webSocket = false;
        std::optional<std::string> origin; // a WebSocket's
    };

    mutable std::mutex m_mutex;
    std::size_t m_max;
    std::size_t m_maxWebSockets;
    std::size_t m_maxWebSocketsPerOrigin;
    std::size_t m_webSockets = 0;
    // Only origins that hold a WebSocket are in it: allowed origins and none, so it stays small.
    std::map<std::optional<std::string>, std::size_t> m_webSocketsByOrigin;
    std::uint64_t m_nextKey = 1;
    std::unordered_map<std::uint64_t, Entry> m_connections;
    bool m_stopping = false;
    std::function<void()> m_onEmpty;
};

} // namespace ovkhost

#endif
