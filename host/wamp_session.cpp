/*
 * Runs one WAMP session over a WebSocket on behalf of the plug-in: it answers HELLO and GOODBYE
 * itself and hands the messages of a joined session to the plug-in's exports. The client must send
 * HELLO first; Join then queues WELCOME, registers the session and tells the plug-in, and Teardown
 * undoes this after a read fails. Outgoing messages share one bounded queue under m_queueMutex,
 * written one at a time by WriteNext and OnWrite. Flags such as m_joined and m_left are used on
 * the stream's executor, while m_open and m_takesPluginMessages are guarded by the mutex.
 */
#include "host/wamp_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <json/json.h>

#include <random>

#include "host/host_limits.h"
#include "host/host_log.h"
#include "host/options.h"
#include "host/plugin_loader.h"
#include "host/server_context.h"

namespace ovkhost {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Fixed replies as ready JSON. The leading number is the WAMP message type, 3 for ABORT and 6 for
// GOODBYE.
constexpr const char *kAbortProtocolViolation = "[3,{},\"wamp.error.protocol_violation\"]";
constexpr const char *kGoodbyeReply = "[6,{},\"wamp.close.goodbye_and_out\"]";
constexpr const char *kGoodbyeShutdown = "[6,{},\"wamp.close.system_shutdown\"]";
constexpr long long kHello = 1;
constexpr long long kGoodbye = 6;
// WAMP ids stay within what a double holds exactly.
constexpr std::uint64_t kMaxWampId = 1ull << 53;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// HELLO is [1, Realm|uri, Details|dict].
bool IsValidHello(const std::string &text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
            return false;
    } catch (const std::exception &) {
        return false; // nesting beyond the reader's limit
    }
    // asInt64 throws on a number outside its range. Handle calls this only after WampMessageType
    // has read a 1, so such a number does not get here.
    return root.isArray() && root.size() >= 3 && root[0].isIntegral() &&
           root[0].asInt64() == kHello && root[1].isString() && root[2].isObject();
}

} // namespace

// Reads only the first element of the array, without parsing the rest, which may therefore be
// malformed. " [ 6 , {}]" gives 6 and "[-3]" gives -3; "[1.5]" gives nullopt, because a dot
// follows the digits where a comma or bracket must.
std::optional<long long> WampMessageType(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    if (i >= text.size() || text[i] != '[')
        return std::nullopt;
    ++i;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    std::size_t digits = 0;
    long long value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // Fifteen digits always fit a long long, so value cannot overflow. Leading zeros count as
        // digits too.
        if (++digits > 15)
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
        ++i;
    }
    if (digits == 0)
        return std::nullopt;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    if (i >= text.size() || (text[i] != ',' && text[i] != ']'))
        return std::nullopt;
    return negative ? -value : value;
}

std::string MakeWelcome() {
    // One generator per thread needs no lock. Its 64-bit seed is put together from two 32-bit
    // draws.
    thread_local std::mt19937_64 random{[] {
        std::random_device seed;
        return (static_cast<std::uint64_t>(seed()) << 32) ^ seed();
    }()};
    std::uniform_int_distribution<std::uint64_t> ids(1, kMaxWampId);
    // Clients refuse a WELCOME without roles.
    return "[2," + std::to_string(ids(random)) + ",{\"roles\":{\"broker\":{},\"dealer\":{}}}]";
}

WampSession::WampSession(tcp::socket &&socket, ServerContext &context, ConnectionSlot slot,
                         std::string peer)
    : m_ws(std::move(socket)), m_helloTimer(m_ws.get_executor()), m_context(context),
      m_slot(std::move(slot)), m_peer(std::move(peer)) {}

WampSession::~WampSession() = default;

// Setup runs on the stream's executor, and the shared pointer keeps the request alive until the
// accept is done. The handshake limit also bounds the wait for the client's answer to a close
// frame.
void WampSession::Start(http::request<http::string_body> request) {
    auto shared = std::make_shared<http::request<http::string_body>>(std::move(request));
    net::dispatch(m_ws.get_executor(), [self = shared_from_this(), shared] {
        self->m_slot.Attach(self);
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = self->m_context.options->readTimeout;
        timeouts.idle_timeout = kWampIdleTimeout;
        timeouts.keep_alive_pings = true;
        self->m_ws.set_option(timeouts);
        websocket::permessage_deflate deflate; // declined: the messages are small
        deflate.server_enable = false;
        deflate.client_enable = false;
        self->m_ws.set_option(deflate);
        self->m_ws.read_message_max(kWampMessageLimit);
        self->m_ws.text(true);
        self->m_ws.auto_fragment(false); // one frame per message
        self->m_ws.set_option(
            websocket::stream_base::decorator([](websocket::response_type &response) {
                response.set(http::field::server, "ovkhost");
                response.set(http::field::sec_websocket_protocol, kWampSubprotocol);
            }));
        self->m_ws.async_accept(*shared,
                                [self, shared](beast::error_code ec) { self->OnAccept(ec); });
    });
}

// A failed handshake releases only the slot: the session is not yet in the registry and the
// plug-in knows nothing of it. After success the HELLO timer runs beside the first read.
void WampSession::OnAccept(beast::error_code ec) {
    if (ec) {
        LogInfo(m_peer + " WebSocket handshake failed: " + ec.message());
        beast::get_lowest_layer(m_ws).close();
        m_slot.Release();
        return;
    }
    m_accepted = true;
    LogInfo(m_peer + " WAMP connection opened");
    m_helloTimer.expires_after(m_context.options->helloTimeout);
    m_helloTimer.async_wait(
        beast::bind_front_handler(&WampSession::OnHelloTimeout, shared_from_this()));
    Read();
}

// Cancelling sets ec, but a wait that had already expired arrives without it, so the flags are
// checked as well.
void WampSession::OnHelloTimeout(beast::error_code ec) {
    if (ec || m_joined || m_left || m_tornDown)
        return;
    LogInfo(m_peer + " WAMP connection sent no HELLO within " +
            std::to_string(m_context.options->helloTimeout.count()) + " ms; closed");
    m_left = true;
    {
        // From here the queue takes nothing, neither the plug-in's messages nor the session's own.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_open = false;
        m_takesPluginMessages = false;
    }
    StartClose(websocket::close_code::policy_error);
}

void WampSession::Read() {
    m_ws.async_read(m_buffer, beast::bind_front_handler(&WampSession::OnRead, shared_from_this()));
}

// A failed read is the one way to Teardown; closing the socket elsewhere works by making this read
// fail.
void WampSession::OnRead(beast::error_code ec, std::size_t) {
    if (ec) {
        if (ec == websocket::error::message_too_big)
            LogInfo(m_peer + " WAMP message larger than " + std::to_string(kWampMessageLimit) +
                    " bytes; connection closed");
        Teardown();
        return;
    }
    std::string message = beast::buffers_to_string(m_buffer.data());
    // The next read appends to the buffer, so the old message has to go first.
    m_buffer.consume(m_buffer.size());
    if (!m_ws.got_text()) {
        // WAMP over JSON is text only.
        if (!m_left)
            LogInfo(m_peer + " binary WebSocket message; connection closed");
        m_left = true;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_open = false;
            m_takesPluginMessages = false;
        }
        StartClose(websocket::close_code::unknown_data);
    } else {
        Handle(std::move(message));
    }
    // Reading goes on after a close has begun as well: the read that fails at the end is what runs
    // Teardown. Messages that still arrive are dropped by Handle once m_left is set.
    Read();
}

// Before HELLO, anything but a valid HELLO aborts the session. After it, every message goes to the
// plug-in unchanged, even one whose type could not be read.
void WampSession::Handle(std::string message) {
    if (m_left)
        return;
    auto type = WampMessageType(message);
    if (!m_joined) {
        // The cheap look at the type comes first, so that the full parse is spent only on text
        // that begins as a HELLO.
        if (type && *type == kHello && IsValidHello(message)) {
            Join();
            return;
        }
        LogInfo(m_peer + " WAMP message before HELLO; session aborted");
        m_left = true;
        // The ABORT is queued and the close frame follows it once the queue is empty.
        QueueOwn(kAbortProtocolViolation, true);
        return;
    }
    const PluginExports &exports = m_context.plugin->Exports();
    auto length = static_cast<std::uint32_t>(message.size());
    // An exception from the plug-in must not leave this handler, where it would unwind into the
    // I/O loop.
    try {
        exports.WampMessageReceive(m_id, length, message.data());
    } catch (...) {
        LogError("the plug-in's WampMessageReceive threw an exception");
    }
    if (type && *type == kGoodbye) {
        // The session is over: the plug-in has seen GOODBYE, sends nothing more here,
        // and the client waits for our GOODBYE before it closes.
        m_left = true;
        m_context.registry->RemoveWamp(m_id);
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_takesPluginMessages = false;
        }
        // Queued behind whatever the plug-in sent while it handled GOODBYE. The queue stays open
        // and no close is started, as the client closes from its side.
        QueueOwn(kGoodbyeReply, false);
    }
}

// The order matters. WELCOME is queued while the plug-in's messages are still refused, so it is
// the first thing the client gets. The id has to exist before the plug-in is told of it, and the
// queue has to be open to the plug-in by then, because it may send from within
// WampConnectionInitialize.
void WampSession::Join() {
    m_joined = true;
    m_helloTimer.cancel();
    QueueOwn(MakeWelcome(), false);
    m_id = m_context.registry->AddWamp(std::weak_ptr<WampSink>(shared_from_this()));
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // A queue that has been shut in the meantime must not be opened again for the plug-in.
        if (m_open)
            m_takesPluginMessages = true;
    }
    try {
        m_context.plugin->Exports().WampConnectionInitialize(m_id, false, 0);
    } catch (...) {
        LogError("the plug-in's WampConnectionInitialize threw an exception");
    }
    // Set even when the call threw, so Teardown pairs it with WampConnectionFinalize.
    m_announced = true;
}

// Passes own as false, so these messages are refused until Join lets them in and again once the
// session is left.
bool WampSession::Enqueue(std::string message) {
    return Push(std::move(message), false);
}

// The session's own messages need only m_open; others need m_takesPluginMessages too. That lets
// the GOODBYE reply through after the plug-in has been shut out. True means queued, not sent.
bool WampSession::Push(std::string message, bool own) {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (!m_open || (!own && !m_takesPluginMessages))
        return false;
    // The message being written still counts. A sum equal to the limit is accepted; one byte more
    // shuts the queue for good and has the connection dropped.
    if (m_queuedBytes + message.size() > kWampSendQueueLimit) {
        m_open = false;
        m_takesPluginMessages = false;
        net::post(m_ws.get_executor(), [self = shared_from_this()] { self->DropSlowReader(); });
        return false;
    }
    m_queuedBytes += message.size();
    m_queue.push_back(std::move(message));
    // Set under the lock before the call is posted, so that a second message cannot start a second
    // write beside the first.
    if (!m_writing) {
        m_writing = true;
        net::post(m_ws.get_executor(), [self = shared_from_this()] { self->WriteNext(); });
    }
    return true;
}

// With closeAfter this is the last message. Push has normally set m_writing, so idle is false and
// WriteNext closes when the queue is empty. If Push refused the message and nothing is being
// written, no WriteNext will come, and the close has to start here.
void WampSession::QueueOwn(std::string message, bool closeAfter) {
    Push(std::move(message), true);
    if (!closeAfter)
        return;
    bool idle = false;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_open = false;
        m_takesPluginMessages = false;
        m_closeAfterDrain = true;
        idle = !m_writing;
    }
    if (idle)
        StartClose(m_closeCode);
}

// Runs for one message at a time, again after each finished write. An empty queue ends the chain
// by clearing m_writing, and the next Push starts it anew.
void WampSession::WriteNext() {
    const std::string *front = nullptr;
    bool close = false;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_queue.empty()) {
            m_writing = false;
            close = m_closeAfterDrain;
        } else {
            // A deque keeps its elements in place while others are pushed at the back.
            front = &m_queue.front();
        }
    }
    if (close) {
        StartClose(m_closeCode);
        return;
    }
    if (!front)
        return;
    // The text stays at the front of the queue until OnWrite, because the write reads from it.
    m_ws.async_write(net::buffer(*front),
                     beast::bind_front_handler(&WampSession::OnWrite, shared_from_this()));
}

// A failed write leaves a stream that can carry nothing more, so the waiting messages are
// discarded with their byte count. Closing the socket then ends the pending read.
void WampSession::OnWrite(beast::error_code ec, std::size_t) {
    if (ec) {
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_open = false;
            m_takesPluginMessages = false;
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

// Several paths can ask for a close; the first one counts, as a stream may be closed only once. If
// the closing handshake fails, the socket is closed outright.
void WampSession::StartClose(websocket::close_code code) {
    if (m_closing || m_tornDown)
        return;
    m_closing = true;
    m_ws.async_close(code, [self = shared_from_this()](beast::error_code ec) {
        if (ec)
            beast::get_lowest_layer(self->m_ws).close();
    });
}

// No close frame is tried, since it would wait behind the very write the client is not taking.
void WampSession::DropSlowReader() {
    LogWarning(m_peer + " WAMP connection dropped: more than " +
               std::to_string(kWampSendQueueLimit) + " bytes were waiting to be sent");
    beast::get_lowest_layer(m_ws).close();
}

void WampSession::Stop() {
    net::post(m_ws.get_executor(), [self = shared_from_this()] {
        // No handshake yet, so no session: closing the socket makes the accept fail, and OnAccept
        // releases the slot.
        if (!self->m_accepted) {
            beast::get_lowest_layer(self->m_ws).close();
            return;
        }
        // Has to be set before the close is arranged, because QueueOwn or WriteNext reads it when
        // the queue runs dry. It is close code 1001.
        self->m_closeCode = websocket::close_code::going_away;
        bool joined = self->m_joined && !self->m_left;
        self->m_left = true;
        if (joined) {
            self->QueueOwn(kGoodbyeShutdown, true);
        } else {
            // A client that has not joined, or has already left, gets no GOODBYE. What is queued
            // still goes out before the close frame, which starts right here when no write is
            // under way.
            bool idle = false;
            {
                std::lock_guard<std::mutex> lock(self->m_queueMutex);
                self->m_open = false;
                self->m_takesPluginMessages = false;
                self->m_closeAfterDrain = true;
                idle = !self->m_writing;
            }
            if (idle)
                self->StartClose(self->m_closeCode);
        }
    });
}

// Does not wait for the queue; cleaning up is left to the accept or read that fails as a result.
void WampSession::Abort() {
    net::post(m_ws.get_executor(),
              [self = shared_from_this()] { beast::get_lowest_layer(self->m_ws).close(); });
}

// Shuts the queue first, then takes the session out of the registry, and only then tells the
// plug-in that it is over. The slot is released last.
void WampSession::Teardown() {
    if (m_tornDown)
        return;
    m_tornDown = true;
    m_left = true;
    m_helloTimer.cancel();
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_open = false;
        m_takesPluginMessages = false;
    }
    // m_id is still 0 when the client did not get as far as Join.
    if (m_id)
        m_context.registry->RemoveWamp(m_id);
    // Finalize is called only for a session the plug-in was told of, also when it had already
    // ended with GOODBYE.
    if (m_announced) {
        try {
            m_context.plugin->Exports().WampConnectionFinalize(m_id);
        } catch (...) {
            LogError("the plug-in's WampConnectionFinalize threw an exception");
        }
    }
    // A write still in flight ends with an error and empties the queue.
    beast::get_lowest_layer(m_ws).close();
    LogInfo(m_peer + " WAMP connection closed");
    m_slot.Release();
}

} // namespace ovkhost
