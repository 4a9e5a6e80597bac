/*
 * Serves one connection of the admin socket as a chain of asynchronous steps on the stream's
 * executor. A request is read, routed and answered, and a finished write starts the next read
 * while the connection is kept. The event route turns the connection into a one-way stream
 * instead: an event wakes Pump, which sends what is queued as one chunk, and the end of that write
 * calls Pump again. The flags are changed on that executor alone, so Start, Stop and the event
 * callback go through it. Pending reads, writes and the timer hold a shared_ptr, which keeps the
 * session alive until they finish.
 */
#include "host/admin/admin_session.h"

#include <cstdio>
#include <exception>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "host/base/host_limits.h"
#include "host/base/host_log.h"
#include "host/telemetry/admin_events.h"

namespace ovkhost {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

// Written as raw bytes, not through Beast's serializer: the Transfer-Encoding line promises the
// chunk framing that Pump builds by hand.
constexpr const char *kEventsHead = "HTTP/1.1 200 OK\r\n"
                                    "Server: ovkhost\r\n"
                                    "Content-Type: application/x-ndjson\r\n"
                                    "Cache-Control: no-store\r\n"
                                    "Transfer-Encoding: chunked\r\n"
                                    "\r\n";
constexpr const char *kLastChunk = "0\r\n\r\n";

} // namespace

AdminSession::AdminSession(Protocol::socket &&socket, AdminParts &parts)
    : m_stream(std::move(socket)), m_parts(parts), m_stopTimer(m_stream.get_executor()) {}

// Close resets m_events, so this acts only for a session destroyed without it, as when the
// io_context drops its pending handlers.
AdminSession::~AdminSession() {
    if (m_events)
        AdminEvents().Unsubscribe(m_events);
}

void AdminSession::Start() {
    net::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->ReadRequest(); });
}

void AdminSession::Stop() {
    net::post(m_stream.get_executor(), [self = shared_from_this()] {
        if (self->m_closed)
            return;
        if (!self->m_events) {
            self->Close();
            return;
        }
        // A follower sees the stream end as the host's, not as a broken connection.
        self->m_ending = true;
        // A write already under way keeps its own, longer expiry: the timer cuts it short.
        self->m_stopTimer.expires_after(kAdminStopWriteTimeout);
        // Close cancels the timer, so a stream that ended in time comes here with an error. If the
        // timer had already fired, the second Close returns at m_closed.
        self->m_stopTimer.async_wait([self](beast::error_code ec) {
            if (!ec)
                self->Close();
        });
        // With a write under way, OnChunkWritten calls Pump and finds m_ending set; with none,
        // nothing else would send the last chunk.
        if (!self->m_writing)
            self->Pump();
    });
}

void AdminSession::ReadRequest() {
    // A Beast parser takes one message only, hence a new one per request. m_buffer stays, as it
    // may already hold the start of the next request.
    m_parser.emplace();
    m_parser->header_limit(static_cast<std::uint32_t>(kAdminHeaderLimit));
    m_parser->body_limit(kAdminBodyLimit);
    m_stream.expires_after(kAdminReadTimeout);
    http::async_read(m_stream, m_buffer, *m_parser,
                     beast::bind_front_handler(&AdminSession::OnRequest, shared_from_this()));
}

void AdminSession::OnRequest(beast::error_code ec, std::size_t) {
    if (m_closed)
        return;
    if (ec == http::error::header_limit || ec == http::error::body_limit) {
        // The rest of the request is left unread, so the next one could not be found in the
        // stream: the connection ends after this answer.
        Reply({ec == http::error::header_limit ? 431u : 413u, "application/json",
               "{\"error\":\"request-too-large\"}\n"},
              false, "");
        return;
    }
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset) {
        Close();
        return;
    }
    if (ec) {
        Reply({400, "application/json", "{\"error\":\"bad-request\"}\n"}, false, "");
        return;
    }
    const Request &request = m_parser->get();
    AdminRoute route = FindAdminRoute(request.method_string(), request.target());
    if (route == AdminRoute::Events) {
        StartEvents();
        return;
    }
    AdminReply reply;
    try {
        // An exception leaving a handler would come out of the io_context's run(), so it becomes a
        // 500 for this request alone.
        reply = AnswerAdmin(m_parts, route, request.target());
    } catch (const std::exception &e) {
        LogError(std::string("the admin interface failed to answer: ") + e.what());
        reply = {500, "application/json", "{\"error\":\"internal\"}\n"};
    }
    const char *allow = AdminRouteMethod(request.target());
    Reply(std::move(reply), request.keep_alive(),
          route == AdminRoute::WrongMethod && allow ? allow : "");
}

void AdminSession::Reply(AdminReply reply, bool keepAlive, const std::string &allow) {
    // Beast writes a version as major times ten plus minor: 11 is HTTP/1.1, used when no complete
    // head was read to take it from.
    unsigned version = m_parser && m_parser->is_header_done() ? m_parser->get().version() : 11;
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), version);
    response->set(http::field::server, "ovkhost");
    response->set(http::field::content_type, reply.contentType);
    response->set(http::field::cache_control, "no-store");
    if (!allow.empty())
        response->set(http::field::allow, allow);
    response->body() = std::move(reply.body);
    response->keep_alive(keepAlive);
    response->prepare_payload();
    // async_write only refers to the response, so the session owns it until OnWritten.
    m_reply = response;
    m_stream.expires_after(kAdminReadTimeout);
    http::async_write(
        m_stream, *response,
        beast::bind_front_handler(&AdminSession::OnWritten, shared_from_this(), keepAlive));
}

void AdminSession::OnWritten(bool keepAlive, beast::error_code ec, std::size_t) {
    m_reply.reset();
    if (ec || !keepAlive || m_closed) {
        Close();
        return;
    }
    ReadRequest();
}

void AdminSession::StartEvents() {
    // The callback holds a weak reference, so a subscription does not keep the session alive, and
    // a late event finds nothing to wake.
    std::weak_ptr<AdminSession> weak = weak_from_this();
    auto executor = m_stream.get_executor();
    m_events = AdminEvents().Subscribe(kAdminEventQueueLines, [weak, executor] {
        net::post(executor, [weak] {
            if (auto self = weak.lock(); self && !self->m_writing)
                self->Pump();
        });
    });
    m_stream.expires_never();
    m_out = kEventsHead;
    m_writing = true;
    net::async_write(m_stream, net::buffer(m_out),
                     beast::bind_front_handler(&AdminSession::OnChunkWritten, shared_from_this()));
    WatchReader();
}

// Reads from the socket beneath the stream, so the deadlines Pump sets for writes do not end this
// read, which may rightly wait for hours.
void AdminSession::WatchReader() {
    // Nothing more is to come from the reader: its end (or anything it sends) ends the stream.
    m_stream.socket().async_read_some(
        net::buffer(m_readerBuffer),
        [self = shared_from_this()](beast::error_code, std::size_t) { self->Close(); });
}

// Keeps to one write at a time, since m_out is the buffer in flight. Events that come meanwhile
// wait in the queue for OnChunkWritten.
void AdminSession::Pump() {
    if (m_closed || m_writing)
        return;
    std::deque<std::string> lines;
    if (!m_events->Take(lines)) {
        LogWarning("an admin event reader was dropped: more than " +
                   std::to_string(kAdminEventQueueLines) + " events were waiting for it");
        Close();
        return;
    }
    std::string body;
    for (const std::string &line : lines)
        body += line + "\n";
    m_out.clear();
    if (!body.empty()) {
        char size[24];
        // The size is in hexadecimal: two lines of 12 characters make 26 bytes with their
        // newlines, sent as "1a". An empty body gets no chunk, because size zero would end the
        // stream.
        std::snprintf(size, sizeof size, "%zx\r\n", body.size());
        m_out = size + body + "\r\n";
    }
    if (m_ending) {
        m_out += kLastChunk;
        m_lastSent = true;
    }
    if (m_out.empty())
        return;
    m_writing = true;
    // A reader that takes nothing for this long is gone.
    m_stream.expires_after(kAdminReadTimeout);
    net::async_write(m_stream, net::buffer(m_out),
                     beast::bind_front_handler(&AdminSession::OnChunkWritten, shared_from_this()));
}

void AdminSession::OnChunkWritten(beast::error_code ec, std::size_t) {
    m_writing = false;
    m_stream.expires_never();
    if (ec == beast::error::timeout)
        LogWarning("an admin event reader was dropped: it took nothing for " +
                   std::to_string(kAdminReadTimeout.count()) + " s");
    if (ec || m_lastSent) {
        Close();
        return;
    }
    // When the host is stopping, what is still queued goes out before the last chunk.
    Pump();
}

void AdminSession::Close() {
    if (m_closed)
        return;
    // Set first, so that handlers still to come, with the errors that closing the stream gives
    // them, find the session closed and do nothing more.
    m_closed = true;
    m_stopTimer.cancel();
    if (m_events) {
        AdminEvents().Unsubscribe(m_events);
        m_events.reset();
    }
    beast::error_code ignored;
    m_stream.socket().shutdown(Protocol::socket::shutdown_both, ignored);
    m_stream.close();
}

} // namespace ovkhost
