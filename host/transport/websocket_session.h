// One WebSocket carrying a WAMP session: the transport of the router. It hands every text
// message to the router and sends what the router queues for it, in order, within the
// send queue bound; the router decides what the session is and when it ends.
#ifndef OVKHOST_WEBSOCKET_SESSION_H
#define OVKHOST_WEBSOCKET_SESSION_H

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

#include "host/router/wamp_router.h"
#include "host/router/wamp_serialization.h"
#include "host/transport/connections.h"

namespace ovkhost {

struct SessionParts;

class WebSocketSession : public Connection,
                         public WampSessionSink,
                         public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(boost::asio::ip::tcp::socket &&socket, SessionParts &parts,
                     ConnectionSlot slot, std::string peer);
    ~WebSocketSession() override;

    // serialization: the one the upgrade chose, which the session keeps.
    void Start(boost::beast::http::request<boost::beast::http::string_body> request,
               WampSerialization serialization);
    // Shutdown: the router says GOODBYE and the client has kWampGoodbyeWait to answer.
    void Stop() override;
    void Abort() override;

    // From the router, on any thread.
    bool Send(std::string message) override;
    void Close(WampCloseCode code) override;

private:
    void OnAccept(boost::beast::error_code ec);
    void OnHelloTimeout(boost::beast::error_code ec);
    void OnGoodbyeWait(boost::beast::error_code ec);
    void Read();
    void OnRead(boost::beast::error_code ec, std::size_t bytes);
    void WriteNext();
    void OnWrite(boost::beast::error_code ec, std::size_t bytes);
    // Closes once the queue is out, if Close asked for that.
    void CloseIfDrained();
    // The queue takes no more messages (a close already asked for still happens);
    // true when it took them until now. The Locked form needs m_queueMutex held.
    bool ShutIntake();
    bool ShutIntakeLocked();
    void StartClose(boost::beast::websocket::close_code code);
    void DropSlowReader();
    void Teardown();

    boost::beast::websocket::stream<boost::beast::tcp_stream> m_ws;
    boost::beast::flat_buffer m_buffer;
    boost::asio::steady_timer m_helloTimer;
    boost::asio::steady_timer m_goodbyeTimer;
    SessionParts &m_parts;
    WampRouter &m_router;
    ConnectionSlot m_slot;
    std::string m_peer;
    std::optional<std::string> m_origin; // as the upgrade request carried it
    // Set before the router knows the session: JSON text frames, or MessagePack binary
    // ones translated to and from the router's JSON.
    WampSerialization m_serialization = WampSerialization::Json;

    // Where the WebSocket stands; it only moves forward. Strand only.
    enum class Phase {
        Upgrading, // the handshake has not succeeded (yet)
        Open,      // a session of the router
        Closing,   // close frame sent
        TornDown,  // gone from the router, socket closed
    };
    Phase m_phase = Phase::Upgrading;
    WampRouter::SessionKey m_key = 0; // 0 until the router knows the session

    // What the send queue takes.
    enum class Intake {
        Open,           // messages
        DrainThenClose, // nothing more; the close frame follows what is queued
        Shut,           // nothing more, and no close frame of its own
    };

    // Shared with Send and Close on other threads.
    std::mutex m_queueMutex;
    std::deque<std::string> m_queue;
    std::size_t m_queuedBytes = 0;
    bool m_writing = false; // a write is scheduled or in flight
    Intake m_intake = Intake::Open;
    boost::beast::websocket::close_code m_closeCode = boost::beast::websocket::close_code::normal;
};

} // namespace ovkhost

#endif
