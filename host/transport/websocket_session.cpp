/*
 * Carries one WAMP connection over a WebSocket, between the socket's strand and a router that may
 * call in from other threads. Start accepts the handshake, OnAccept makes the session known to the
 * router, and a read loop feeds it until a read fails, which ends in Teardown. Outgoing messages
 * wait in m_queue under m_queueMutex, and one chain of WriteNext and OnWrite sends them one at a
 * time. The stream and m_phase belong to the strand, so Send and Close post their work there.
 * Pending handlers hold a shared pointer, which keeps the session alive.
 */
#include "host/transport/websocket_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "host/base/host_limits.h"
#include "host/base/host_log.h"
#include "host/base/options.h"
#include "host/telemetry/admin_events.h"
#include "host/telemetry/refusal_log.h"
#include "host/transport/session_parts.h"

namespace ovkhost {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The timers take their executor from m_ws, so m_ws has to stay declared before them.
WebSocketSession::WebSocketSession(tcp::socket &&socket, SessionParts &parts, ConnectionSlot slot,
                                   std::string peer)
    : m_ws(std::move(socket)), m_helloTimer(m_ws.get_executor()),
      m_goodbyeTimer(m_ws.get_executor()), m_parts(parts), m_router(parts.router),
      m_slot(std::move(slot)), m_peer(std::move(peer)) {}

WebSocketSession::~WebSocketSession() = default;

void WebSocketSession::Start(http::request<http::string_body> request,
                             WampSerialization serialization) {
    m_serialization = serialization;
    // The router delivers card events by the origin the upgrade carried.
    auto origin = request.find(http::field::origin);
    // Copied out now, because the request is moved away just below.
    if (origin != request.end())
        m_origin = std::string(origin->value());
    auto shared = std::make_shared<http::request<http::string_body>>(std::move(request));
    net::dispatch(m_ws.get_executor(), [self = shared_from_this(), shared] {
        self->m_slot.Attach(self);
        websocket::stream_base::timeout timeouts{};
        // Beast applies this limit to the closing handshake as well, so a client that ignores the
        // close frame cannot hold the connection open. With keep_alive_pings a quiet client is
        // pinged before the idle limit is reached, and only one that does not answer runs into it.
        timeouts.handshake_timeout = self->m_parts.options.readTimeout;
        timeouts.idle_timeout = kWampIdleTimeout;
        timeouts.keep_alive_pings = true;
        self->m_ws.set_option(timeouts);
        websocket::permessage_deflate deflate; // declined: the messages are small
        deflate.server_enable = false;
        deflate.client_enable = false;
        self->m_ws.set_option(deflate);
        self->m_ws.read_message_max(kWampMessageLimit);
        self->m_ws.binary(self->m_serialization == WampSerialization::Msgpack);
        self->m_ws.auto_fragment(false); // one frame per message
        self->m_ws.set_option(websocket::stream_base::decorator(
            [protocol = SubprotocolOf(self->m_serialization)](websocket::response_type &response) {
                response.set(http::field::server, "ovkhost");
                response.set(http::field::sec_websocket_protocol, protocol);
            }));
        self->m_ws.async_accept(*shared,
                                [self, shared](beast::error_code ec) { self->OnAccept(ec); });
    });
}

// A failed handshake gives back the slot here and does not go through Teardown, since the router
// has not been told of the session.
void WebSocketSession::OnAccept(beast::error_code ec) {
    if (ec) {
        LogInfo(m_peer + " WebSocket handshake failed: " + ec.message());
        beast::get_lowest_layer(m_ws).close();
        m_slot.Release();
        return;
    }
    m_phase = Phase::Open;
    // The key has to be there before the first Read, because OnRead hands it to the router with
    // each message.
    m_key = m_router.Open(shared_from_this(), m_origin, m_peer);
    LogInfo(m_peer + " WAMP connection opened (" + std::string(SubprotocolOf(m_serialization)) +
            ")");
    m_helloTimer.expires_after(m_parts.options.helloTimeout);
    m_helloTimer.async_wait(
        beast::bind_front_handler(&WebSocketSession::OnHelloTimeout, shared_from_this()));
    Read();
}

// A cancelled wait arrives with ec set. One that had already expired when Teardown cancelled it
// arrives without, hence the check of the phase. Whether a HELLO came in time is the router's to
// say.
void WebSocketSession::OnHelloTimeout(beast::error_code ec) {
    if (ec || m_phase == Phase::TornDown)
        return;
    if (m_router.HelloTimedOut(m_key))
        LogInfo(m_peer + " WAMP connection sent no HELLO within " +
                std::to_string(m_parts.options.helloTimeout.count()) + " ms; closed");
}

void WebSocketSession::Read() {
    m_ws.async_read(m_buffer,
                    beast::bind_front_handler(&WebSocketSession::OnRead, shared_from_this()));
}

// Teardown is called from here alone. Code that wants the connection gone closes the socket or
// starts a close, and the pending read then fails and cleans up.
void WebSocketSession::OnRead(beast::error_code ec, std::size_t) {
    if (ec) {
        if (ec == websocket::error::message_too_big) {
            LogRefusal(RefusalReason::Limits, PeerSource(m_peer), RefusalLogLevel::Info,
                       m_peer + " WAMP message larger than " + std::to_string(kWampMessageLimit) +
                           " bytes; connection closed");
            NoteRefusal(RefusalReason::Limits, m_peer,
                        "WAMP message larger than " + std::to_string(kWampMessageLimit) + " bytes");
        }
        Teardown();
        return;
    }
    std::string message = beast::buffers_to_string(m_buffer.data());
    // Without this the next read would append to the old message.
    m_buffer.consume(m_buffer.size());
    ReceiveFrame(m_router, m_key, m_serialization, m_ws.got_text(), message);
    // Read on: the client's close frame ends the connection.
    Read();
}

// True means queued, not sent. The message is translated before the lock is taken, so the size
// counted against the limit is that of the frame as it goes out.
bool WebSocketSession::Send(std::string message) {
    // The router writes only JSON it can read back: a failure would be the host's own.
    std::optional<std::string> frame = FrameFor(m_serialization, std::move(message));
    if (!frame) {
        LogWarning(m_peer + " WAMP message not sent: its JSON has no MessagePack form");
        return false;
    }
    message = std::move(*frame);
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (m_intake != Intake::Open)
        return false;
    // m_queuedBytes still includes the message being written. A sum equal to the limit is taken;
    // one byte more shuts the intake, so later calls fail at once and DropSlowReader is posted
    // only once.
    if (m_queuedBytes + message.size() > kWampSendQueueLimit) {
        ShutIntakeLocked();
        net::post(m_ws.get_executor(), [self = shared_from_this()] { self->DropSlowReader(); });
        return false;
    }
    m_queuedBytes += message.size();
    m_queue.push_back(std::move(message));
    // Set here and not in WriteNext: a second Send before the posted call runs would otherwise
    // start a second chain, and the stream allows one write at a time.
    if (!m_writing) {
        m_writing = true;
        net::post(m_ws.get_executor(), [self = shared_from_this()] { self->WriteNext(); });
    }
    return true;
}

// The first code wins: a second Close while the first is draining changes nothing. A queue that
// was merely shut can still be given a close frame this way.
void WebSocketSession::Close(WampCloseCode code) {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_intake == Intake::DrainThenClose)
            return;
        m_intake = Intake::DrainThenClose;
        m_closeCode = static_cast<websocket::close_code>(static_cast<std::uint16_t>(code));
    }
    net::post(m_ws.get_executor(), [self = shared_from_this()] { self->CloseIfDrained(); });
}

// Covers the case where no write is under way. After Send and then Close, m_writing is already
// true, so this returns and WriteNext closes once the queue is empty.
void WebSocketSession::CloseIfDrained() {
    websocket::close_code code{};
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_writing || m_intake != Intake::DrainThenClose)
            return;
        code = m_closeCode;
    }
    StartClose(code);
}

void WebSocketSession::WriteNext() {
    const std::string *front = nullptr;
    bool close = false;
    websocket::close_code code{};
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_queue.empty()) {
            m_writing = false;
            close = m_intake == Intake::DrainThenClose;
            code = m_closeCode;
        } else {
            // A deque keeps its elements in place while others are pushed at the back.
            front = &m_queue.front();
        }
    }
    if (close) {
        StartClose(code);
        return;
    }
    if (!front)
        return;
    // The message stays at the front until OnWrite, because the write reads from its memory.
    m_ws.async_write(net::buffer(*front),
                     beast::bind_front_handler(&WebSocketSession::OnWrite, shared_from_this()));
}

// On success the sent message is dropped and the next one started. On failure the rest can no
// longer be sent, so the queue is emptied, and closing the socket makes the pending read fail.
void WebSocketSession::OnWrite(beast::error_code ec, std::size_t) {
    if (ec) {
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            ShutIntakeLocked();
            m_queue.clear();
            m_queuedBytes = 0;
            m_writing = false;
        }
        beast::get_lowest_layer(m_ws).close();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (!m_queue.empty()) {
            m_queuedBytes -= m_queue.front().size();
            m_queue.pop_front();
        }
    }
    WriteNext();
}

bool WebSocketSession::ShutIntake() {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return ShutIntakeLocked();
}

// Moves only from Open to Shut, so DrainThenClose and its close code survive a later shut.
bool WebSocketSession::ShutIntakeLocked() {
    if (m_intake != Intake::Open)
        return false;
    m_intake = Intake::Shut;
    return true;
}

// Beast permits one close per stream; the phase keeps a second request from starting another.
void WebSocketSession::StartClose(websocket::close_code code) {
    if (m_phase == Phase::Closing || m_phase == Phase::TornDown)
        return;
    m_phase = Phase::Closing;
    m_ws.async_close(code, [self = shared_from_this()](beast::error_code ec) {
        if (ec)
            beast::get_lowest_layer(self->m_ws).close();
    });
}

// Closes the socket without a close frame, which would have to wait behind the write that is
// stuck.
void WebSocketSession::DropSlowReader() {
    NoteRefusal(RefusalReason::Limits, m_peer,
                "WAMP connection dropped: more than " + std::to_string(kWampSendQueueLimit) +
                    " bytes were waiting to be sent");
    LogRefusal(RefusalReason::Limits, PeerSource(m_peer), RefusalLogLevel::Warning,
               m_peer + " WAMP connection dropped: more than " +
                   std::to_string(kWampSendQueueLimit) + " bytes were waiting to be sent");
    beast::get_lowest_layer(m_ws).close();
}

// During the handshake there is no session to say GOODBYE to: closing the socket makes the accept
// fail, and OnAccept releases the slot.
void WebSocketSession::Stop() {
    net::post(m_ws.get_executor(), [self = shared_from_this()] {
        if (self->m_phase == Phase::Upgrading) {
            beast::get_lowest_layer(self->m_ws).close();
            return;
        }
        if (self->m_phase == Phase::TornDown || !self->m_router.Shutdown(self->m_key))
            return; // closed, or closing with 1001 already
        self->m_goodbyeTimer.expires_after(kWampGoodbyeWait);
        self->m_goodbyeTimer.async_wait(
            beast::bind_front_handler(&WebSocketSession::OnGoodbyeWait, self));
    });
}

void WebSocketSession::OnGoodbyeWait(beast::error_code ec) {
    if (ec || m_phase == Phase::TornDown)
        return;
    m_router.ShutdownWaitOver(m_key);
}

void WebSocketSession::Abort() {
    net::post(m_ws.get_executor(),
              [self = shared_from_this()] { beast::get_lowest_layer(self->m_ws).close(); });
}

// The intake is shut before the router lets go of the key, so a Send that comes late is refused.
// The slot goes last, when nothing else is left to undo.
void WebSocketSession::Teardown() {
    if (m_phase == Phase::TornDown)
        return;
    m_phase = Phase::TornDown;
    m_helloTimer.cancel();
    m_goodbyeTimer.cancel();
    ShutIntake();
    m_router.Closed(m_key);
    // A write still in flight ends with an error and empties the queue.
    beast::get_lowest_layer(m_ws).close();
    LogInfo(m_peer + " WAMP connection closed");
    m_slot.Release();
}

} // namespace ovkhost
