/*
 * Speaks HTTP/1.1 over a Unix stream socket, with one connection per call and no state kept
 * between calls. Both entry points go through Connect, which fills in the error's unreachable and
 * notRunning flags, and build their message with MakeRequest; failures after that point set the
 * message alone. AdminRequest runs its exchange asynchronously on an io_context of its own, so
 * that a time limit can cut it off, and then asks the kernel who sits at the other end.
 * AdminFollow uses blocking calls without a limit and splits the body into lines while it arrives.
 */
#include "ctl/admin_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

namespace ovkctl {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;

bool Connect(Socket &socket, const std::string &socketPath, AdminError &error) {
    if (socketPath.empty()) {
        error.unreachable = true;
        error.message = "no admin socket: XDG_RUNTIME_DIR is not set; give --admin-socket PATH";
        return false;
    }
    boost::system::error_code ec;
    socket.connect(asio::local::stream_protocol::endpoint(socketPath), ec);
    if (ec) {
        error.unreachable = true;
        // A socket file left behind by a process that has ended still exists but refuses
        // connections, so refusal counts as not running just as a missing path does.
        error.notRunning = ec == boost::system::errc::no_such_file_or_directory ||
                           ec == boost::system::errc::connection_refused;
        error.message = "cannot reach the host at " + socketPath + ": " + ec.message() +
                        " (is ovkhost running?)";
        return false;
    }
    return true;
}

http::request<http::string_body> MakeRequest(std::string_view method, std::string_view target,
                                             std::string_view body) {
    http::request<http::string_body> request{http::string_to_verb(method), std::string(target), 11};
    request.set(http::field::host, "localhost");
    request.set(http::field::user_agent, "ovkctl");
    if (!body.empty())
        request.set(http::field::content_type, "application/json");
    request.body() = std::string(body);
    // Derives Content-Length from the body, so it has to come after the body is set.
    request.prepare_payload();
    return request;
}

std::optional<AdminAnswer::Peer> PeerOf(Socket &socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // The kernel reports pid 0 for a peer outside this process's pid namespace; such credentials
    // identify no one and count as none.
    if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials || credentials.pid <= 0)
        return std::nullopt;
    return AdminAnswer::Peer{credentials.pid, credentials.uid, credentials.gid};
}

} // namespace

std::optional<AdminAnswer> AdminRequest(const std::string &socketPath, std::string_view method,
                                        std::string_view target, std::string_view body,
                                        AdminError &error, std::chrono::seconds timeout) {
    asio::io_context ioc;
    Socket socket(ioc);
    if (!Connect(socket, socketPath, error))
        return std::nullopt;
    auto request = MakeRequest(method, target, body);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    // Stands until the read handler replaces it or the write fails: if run_for returns because the
    // time is up, no handler has stored a result and this is the error reported.
    boost::system::error_code result = asio::error::timed_out;
    http::async_write(socket, request, [&](boost::system::error_code ec, std::size_t) {
        if (ec) {
            result = ec;
            return;
        }
        http::async_read(socket, buffer, response,
                         [&](boost::system::error_code readEc, std::size_t) { result = readEc; });
    });
    // The limit covers writing and reading together. After a timeout the context is not run again,
    // so the pending handlers, which hold references to the locals above, are not called.
    ioc.run_for(timeout);
    if (result) {
        error.message = "the host at " + socketPath + " did not answer " + std::string(method) +
                        " " + std::string(target) + ": " + result.message();
        return std::nullopt;
    }
    AdminAnswer answer;
    answer.status = response.result_int();
    answer.contentType = std::string(response[http::field::content_type]);
    answer.body = std::move(response.body());
    answer.peer = PeerOf(socket);
    return answer;
}

bool AdminFollow(const std::string &socketPath, std::string_view target,
                 const std::function<bool(std::string_view line)> &onLine, unsigned &status,
                 AdminError &error) {
    asio::io_context ioc;
    Socket socket(ioc);
    if (!Connect(socket, socketPath, error))
        return false;
    boost::system::error_code ec;
    auto request = MakeRequest("GET", target, {});
    http::write(socket, request, ec);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    // Beast limits a response body by default; a followed stream has no known end and would run
    // into that limit.
    parser.body_limit(boost::none);
    if (!ec)
        http::read_header(socket, buffer, parser, ec);
    if (ec) {
        error.message = "the host at " + socketPath + " did not answer GET " + std::string(target) +
                        ": " + ec.message();
        return false;
    }
    status = parser.get().result_int();
    std::string pending;
    char chunk[4096];
    while (!parser.is_done()) {
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        // read_some: a line is handed on as soon as its chunk is in, not once the buffer
        // is full.
        http::read_some(socket, buffer, parser, ec);
        // need_buffer says that the chunk is full, not that the stream failed; the next round
        // offers the chunk afresh.
        if (ec == http::error::need_buffer)
            ec = {};
        if (ec) {
            error.message = "the stream from " + socketPath + " broke off: " + ec.message();
            return false;
        }
        // After the read, size holds the room left over: 4000 left of 4096 means 96 bytes came in.
        pending.append(chunk, sizeof chunk - parser.get().body().size);
        std::size_t start = 0;
        // With "a\nb\nc" pending, onLine gets "a" and "b", start ends at 4, and the erase leaves
        // "c" to be joined by the next chunk.
        for (auto end = pending.find('\n'); end != std::string::npos;
             end = pending.find('\n', start)) {
            if (!onLine(std::string_view(pending).substr(start, end - start)))
                return true;
            start = end + 1;
        }
        pending.erase(0, start);
    }
    // A last line without a newline, such as a short error body, is handed over here; its return
    // value no longer matters.
    if (!pending.empty())
        onLine(pending);
    return true;
}

} // namespace ovkctl
