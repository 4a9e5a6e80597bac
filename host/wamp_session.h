// One WAMP connection over WebSocket: the host itself opens the session (HELLO ->
// WELCOME) and closes it (GOODBYE -> GOODBYE); every other message is the plug-in's.
// The plug-in's own messages come back through SendWampMessage onto a bounded queue.
#ifndef OVKHOST_WAMP_SESSION_H
#define OVKHOST_WAMP_SESSION_H

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "host/connections.h"

namespace ovkhost {

struct ServerContext;

constexpr std::string_view kWampSubprotocol = "wamp.2.json";

// The message type of a WAMP message text: the integer that opens the array, or nullopt
// when the text does not start like "[<integer>," or "[<integer>]".
std::optional<long long> WampMessageType(std::string_view text);

// The WELCOME for a new session, with a random session id in 1..2^53.
std::string MakeWelcome();

class WampSession : public Connection,
                    public WampSink,
                    public std::enable_shared_from_this<WampSession> {
public:
    WampSession(boost::asio::ip::tcp::socket &&socket, ServerContext &context, ConnectionSlot slot,
                std::string peer);
    ~WampSession() override;

    void Start(boost::beast::http::request<boost::beast::http::string_body> request);
    void Stop() override;
    void Abort() override;
    // From any thread (the plug-in's event thread included).
    bool Enqueue(std::string message) override;

private:
    void OnAccept(boost::beast::error_code ec);
    void OnHelloTimeout(boost::beast::error_code ec);
    void Read();
    void OnRead(boost::beast::error_code ec, std::size_t bytes);
    void Handle(std::string message);
    void Join();
    // Queues one of the host's own messages; with closeAfter the connection closes once
    // the queue has gone out, and accepts nothing more.
    void QueueOwn(std::string message, bool closeAfter);
    bool Push(std::string message, bool own);
    void WriteNext();
    void OnWrite(boost::beast::error_code ec, std::size_t bytes);
    void StartClose(boost::beast::websocket::close_code code);
    void DropSlowReader();
    void Teardown();

    boost::beast::websocket::stream<boost::beast::tcp_stream> m_ws;
    boost::beast::flat_buffer m_buffer;
    boost::asio::steady_timer m_helloTimer;
    ServerContext &m_context;
    ConnectionSlot m_slot;
    std::string m_peer;
    std::uint64_t m_id = 0;

    // Strand only.
    bool m_accepted = false;
    bool m_joined = false;    // HELLO answered
    bool m_left = false;      // GOODBYE, ABORT or close: nothing more is forwarded
    bool m_announced = false; // WampConnectionInitialize called
    bool m_closing = false;   // close frame sent
    bool m_tornDown = false;

    // Shared with Enqueue on other threads.
    std::mutex m_queueMutex;
    std::deque<std::string> m_queue;
    std::size_t m_queuedBytes = 0;
    bool m_writing = false;
    bool m_takesPluginMessages = false;
    bool m_open = true; // takes any message at all
    bool m_closeAfterDrain = false;
    boost::beast::websocket::close_code m_closeCode = boost::beast::websocket::close_code::normal;
};

} // namespace ovkhost

#endif
