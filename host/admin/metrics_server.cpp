/*
 * Answers scrapes of one path over TCP and refuses other requests. MetricsListener holds the bound
 * socket and its strand; MetricsServer runs the accept loop there, one accept at a time, and puts
 * each peer through the user check and the bound on connections before a MetricsSession gets the
 * socket. A session has a strand of its own and alternates between reading a request and writing
 * its answer until the peer leaves, something fails or Stop closes it. Listen must have succeeded
 * before Start, which otherwise does nothing. Sessions live through their pending handlers, but
 * the server's handlers hold a plain pointer, so it must outlive them.
 */
#include "host/admin/metrics_server.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "host/admission/access_policy.h"
#include "host/base/host_limits.h"
#include "host/base/host_log.h"
#include "host/telemetry/admin_events.h"
#include "host/telemetry/refusal_log.h"
#include "host/transport/loopback_twin.h"
#include "host/transport/peer_admission.h"
#include "host/transport/session_parts.h"

namespace ovkhost {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr const char *kPlainText = "text/plain; charset=utf-8";

} // namespace

AdminReply AnswerMetricsRequest(AdminParts &parts, std::string_view method,
                                std::string_view target) {
    // The query is cut off before comparing: "/metrics?x=1" matches, "/metrics/" does not. Without
    // a '?', find gives npos and substr keeps the whole target. The path is judged before the
    // method, so a POST to another path gets 404, not 405.
    if (target.substr(0, target.find('?')) != "/metrics")
        return {404, kPlainText, "not found: only GET /metrics is served here\n"};
    if (method != "GET")
        return {405, kPlainText, "method not allowed: only GET /metrics is served here\n"};
    return AnswerAdmin(parts, AdminRoute::Metrics, target);
}

// One scraper's connection: requests one after the other while it keeps the connection.
class MetricsSession : public std::enable_shared_from_this<MetricsSession> {
public:
    MetricsSession(tcp::socket &&socket, AdminParts &parts)
        : m_stream(std::move(socket)), m_parts(parts) {}

    void Start() {
        net::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->Read(); });
    }
    void Stop() {
        net::post(m_stream.get_executor(), [self = shared_from_this()] { self->Close(); });
    }

private:
    void Read() {
        // Stop may have closed the session after a write succeeded but before its handler ran;
        // that handler then comes here.
        if (m_closed)
            return;
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(kMetricsHeaderLimit));
        // One deadline covers the whole request, including the idle wait for it on a kept
        // connection, so it also bounds how long a scraper may stay silent between scrapes.
        m_stream.expires_after(kMetricsReadTimeout);
        http::async_read(m_stream, m_buffer, *m_parser,
                         beast::bind_front_handler(&MetricsSession::OnRead, shared_from_this()));
    }

    void OnRead(beast::error_code ec, std::size_t) {
        if (m_closed)
            return;
        if (ec == http::error::end_of_stream || ec == net::error::eof ||
            ec == beast::error::timeout || ec == net::error::operation_aborted ||
            ec == net::error::connection_reset) {
            Close();
            return;
        }
        if (ec) {
            // A head too large, or a body, which no scrape carries.
            Reply({ec == http::error::header_limit ? 431u : 400u, kPlainText,
                   "bad request: " + ec.message() + "\n"},
                  false);
            return;
        }
        // Refers into m_parser, which stays as it is until Read makes the next one.
        const auto &request = m_parser->get();
        AdminReply reply;
        try {
            reply = AnswerMetricsRequest(m_parts, request.method_string(), request.target());
        } catch (const std::exception &e) {
            LogError(std::string("the metrics listener failed to answer: ") + e.what());
            reply = {500, kPlainText, "internal error\n"};
        }
        Reply(std::move(reply), request.keep_alive());
    }

    void Reply(AdminReply reply, bool keepAlive) {
        unsigned version = m_parser->is_header_done() ? m_parser->get().version() : 11;
        auto response = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(reply.status), version);
        response->set(http::field::server, "ovkhost");
        response->set(http::field::content_type, reply.contentType);
        response->set(http::field::cache_control, "no-store");
        // HTTP requires a 405 to name the methods that are allowed.
        if (reply.status == 405)
            response->set(http::field::allow, "GET");
        response->body() = std::move(reply.body);
        response->keep_alive(keepAlive);
        // Sets Content-Length from the body, so it has to follow the body's assignment.
        response->prepare_payload();
        m_stream.expires_after(kMetricsReadTimeout);
        // The handler's copy of the shared_ptr keeps the response alive for the whole write, which
        // only refers to it.
        http::async_write(
            m_stream, *response,
            [self = shared_from_this(), response, keepAlive](beast::error_code ec, std::size_t) {
                if (ec || !keepAlive)
                    self->Close();
                else
                    self->Read();
            });
    }

    void Close() {
        if (m_closed)
            return;
        m_closed = true;
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.close();
    }

    beast::tcp_stream m_stream;
    AdminParts &m_parts;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::empty_body>> m_parser;
    bool m_closed = false;
};

// The strand is declared before the acceptor and so is built first; the acceptor's handlers then
// run on it.
MetricsListener::MetricsListener(net::io_context &ioc)
    : m_ioc(ioc), m_strand(net::make_strand(ioc)), m_acceptor(m_strand) {}

bool MetricsListener::Listen(const tcp::endpoint &endpoint, std::string &error) {
    if (beast::error_code ec = ListenOn(m_acceptor, endpoint)) {
        error = "cannot listen for metrics on " + EndpointText(endpoint) + ": " + ec.message();
        return false;
    }
    m_listening = true;
    return true;
}

// Gives the port really bound, which matters when port 0 was asked for. On failure the result is
// the unspecified address with port 0.
tcp::endpoint MetricsListener::LocalEndpoint() const {
    beast::error_code ec;
    auto endpoint = m_acceptor.local_endpoint(ec);
    return ec ? tcp::endpoint() : endpoint;
}

MetricsServer::MetricsServer(MetricsListener &listener, AdminParts &parts)
    : m_ioc(listener.Context()), m_listener(listener), m_parts(parts),
      m_retryTimer(listener.Strand()) {}

void MetricsServer::Start() {
    if (m_listener.Listening())
        net::post(m_listener.Strand(), [this] { Accept(); });
}

void MetricsServer::Accept() {
    if (m_stopped)
        return;
    // Each connection gets a new strand: its own handlers never overlap, while different
    // connections can be served in parallel.
    m_listener.Acceptor().async_accept(net::make_strand(m_ioc),
                                       beast::bind_front_handler(&MetricsServer::OnAccept, this));
}

void MetricsServer::OnAccept(beast::error_code ec, tcp::socket socket) {
    // An accept may have succeeded just before Stop ran. Its socket is then closed by its
    // destructor on return.
    if (m_stopped || ec == net::error::operation_aborted)
        return;
    if (ec) {
        LogWarning("accepting a metrics connection failed: " + ec.message());
        // A cause such as running out of file descriptors tends to last, and accepting again at
        // once would spin. The loop pauses and goes on from the timer.
        m_retryTimer.expires_after(kAcceptRetry);
        m_retryTimer.async_wait([this](beast::error_code e) {
            if (!e)
                Accept();
        });
        return;
    }
    // The policy is fetched anew for each connection, so a changed list of users counts from the
    // next accept on; connections already open are not checked again.
    if (!AdmitPeer(socket, m_peerUsers, m_parts.sessions.access.Get()->users,
                   "metrics connection")) {
        // Closed before a byte is read or written, as on the main port.
        beast::error_code ignored;
        socket.close(ignored);
        Accept();
        return;
    }
    // Add calls the lambda only when there is room, so in the other branch the socket has not been
    // moved from and can still be closed there.
    if (auto session = m_sessions.Add(
            [&] { return std::make_shared<MetricsSession>(std::move(socket), m_parts); })) {
        session->Start();
    } else {
        std::string why = std::to_string(kMaxMetricsConnections) + " metrics connections are open";
        LogRefusal(RefusalReason::Limits, "metrics listener", RefusalLogLevel::Warning,
                   "metrics connection refused: " + why);
        NoteRefusal(RefusalReason::Limits, "metrics listener", why);
        beast::error_code ignored;
        socket.close(ignored);
    }
    // Accepts are not repeated by themselves: a path that returned without this call or the retry
    // timer would end the loop for good.
    Accept();
}

void MetricsServer::Stop() {
    net::post(m_listener.Strand(), [this] {
        if (m_stopped)
            return;
        // Runs on the strand, so no OnAccept can come in between and add a session after StopAll.
        // A retry timer that has already fired still reaches Accept, which returns at this flag.
        m_stopped = true;
        beast::error_code ignored;
        m_listener.Acceptor().close(ignored);
        m_retryTimer.cancel();
        m_sessions.StopAll();
    });
}

} // namespace ovkhost
