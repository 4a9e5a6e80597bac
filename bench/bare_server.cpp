// A bare HTTP server to hold the host's figures against: the same Boost.Beast, the
// same thread count, one fixed answer with the host's header fields for every request,
// nothing else. Loopback only; it stops by itself after --seconds.
//
//   bare_server [--listen 127.0.0.1:PORT] [--threads N] [--body TEXT] [--seconds S]
//
// Port 0 picks a free port; the chosen one is printed as
// "bare_server: listening on http://127.0.0.1:PORT".
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr unsigned kMaxThreads = 64;
constexpr long kMaxSeconds = 3600;
// The deadline is set before a read and not renewed for the write, so reading a request and
// sending its answer share these 60 seconds.
constexpr std::chrono::seconds kIdleTimeout{60};

struct Options {
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    unsigned threads = 1;
    std::string body = R"({"alive":"true","success":"true"})";
    long seconds = 300;
};

// One connection, looping Read, OnRead, OnWrite and back to Read. Each pending operation holds a
// shared_ptr to the session, so it lives as long as something is outstanding; when a handler
// returns after Close without starting another operation, the last reference goes and the socket
// is closed.
class Session : public std::enable_shared_from_this<Session> {
public:
    // The body is kept by reference, so the string must outlive every session. main declares its
    // options before the io_context for that reason.
    Session(tcp::socket &&socket, const std::string &body)
        : m_stream(std::move(socket)), m_body(body) {}

    void Start() {
        // The accept handler runs on the acceptor's strand; this moves the work to the session's
        // own strand, where its handlers never overlap. shared_from_this needs an owning
        // shared_ptr, which is why this is not done in the constructor.
        net::dispatch(m_stream.get_executor(),
                      beast::bind_front_handler(&Session::Read, shared_from_this()));
    }

private:
    void Read() {
        // A fresh message keeps header fields of the previous request from lingering. The buffer
        // is left alone on purpose: it may already hold the start of the next request from a
        // client that pipelines.
        m_request = {};
        m_stream.expires_after(kIdleTimeout);
        http::async_read(m_stream, m_buffer, m_request,
                         beast::bind_front_handler(&Session::OnRead, shared_from_this()));
    }

    void OnRead(beast::error_code ec, std::size_t) {
        // A client that closes between requests also arrives here, as end_of_stream, so an error
        // is the normal end of a kept-alive connection.
        if (ec) {
            Close();
            return;
        }
        // The response is a member because async_write only refers to it and it must stay in place
        // until OnWrite.
        m_response = {};
        m_response.result(http::status::ok);
        m_response.version(m_request.version());
        m_response.set(http::field::server, "bare");
        m_response.set("content-Type", "text/json");
        m_response.set("Access-Control-Allow-Origin", "*");
        m_response.set("Access-Control-Allow-Headers", "api-key, accept, x-jwstoken");
        m_response.body() = m_body;
        // This comes after version(), since the Connection field it needs depends on it: HTTP/1.1
        // persists by default, HTTP/1.0 must say keep-alive.
        m_response.keep_alive(m_request.keep_alive());
        // Derives Content-Length from the body, so the body must be set first; the default body
        // gives 33.
        m_response.prepare_payload();
        http::async_write(m_stream, m_response,
                          beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
    }

    void OnWrite(beast::error_code ec, std::size_t) {
        if (ec || !m_response.keep_alive()) {
            Close();
            return;
        }
        Read();
    }

    void Close() {
        beast::error_code ignored;
        // Only the sending side is shut down, so the peer can still read the whole answer before
        // it sees the end. The error is ignored because the peer may already be gone.
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    http::request<http::string_body> m_request;
    http::response<http::string_body> m_response;
    const std::string &m_body;
};

// Keeps one accept outstanding at a time. Its handlers capture a plain this, so the listener must
// still exist while any thread runs the io_context. Open must succeed before Accept or Port is of
// use.
class Listener {
public:
    Listener(net::io_context &ioc, const std::string &body)
        : m_ioc(ioc), m_acceptor(net::make_strand(ioc)), m_body(body) {}

    // Each step runs only while ec is clear, so the first failure is the one reported. The address
    // reuse option has to precede bind to have an effect on it.
    bool Open(const tcp::endpoint &endpoint) {
        beast::error_code ec;
        m_acceptor.open(endpoint.protocol(), ec);
        if (!ec)
            m_acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec)
            m_acceptor.bind(endpoint, ec);
        if (!ec)
            m_acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            std::fprintf(stderr, "bare_server: cannot listen: %s\n", ec.message().c_str());
            return false;
        }
        return true;
    }
    // Asks the socket rather than the options, which is how a port requested as 0 turns into the
    // real one.
    unsigned short Port() const { return m_acceptor.local_endpoint().port(); }
    void Accept() {
        m_acceptor.async_accept(
            net::make_strand(m_ioc), [this](beast::error_code ec, tcp::socket socket) {
                // Closing the acceptor aborts the pending accept, and returning here ends the
                // loop. Other errors lose only that connection, and the next accept is started.
                if (ec == net::error::operation_aborted)
                    return;
                if (!ec) {
                    // As ovkhost: small answers go out at once.
                    beast::error_code ignored;
                    socket.set_option(tcp::no_delay(true), ignored);
                    std::make_shared<Session>(std::move(socket), m_body)->Start();
                }
                Accept();
            });
    }
    void Close() {
        beast::error_code ignored;
        m_acceptor.close(ignored);
    }

private:
    net::io_context &m_ioc;
    tcp::acceptor m_acceptor;
    const std::string &m_body;
};

// Refuses empty text, trailing characters ("80x" stops at the x) and values outside 0 to max.
// Overflow is caught too, as strtol then returns LONG_MAX. On failure out keeps its old value.
bool ParseNumber(const char *text, long max, long &out) {
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!text[0] || *end || v < 0 || v > max)
        return false;
    out = v;
    return true;
}

bool ParseOptions(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "bare_server: %s needs a value\n", arg.c_str());
            return false;
        }
        const char *value = argv[++i];
        long n = 0;
        if (arg == "--listen") {
            std::string v = value;
            // The last colon separates the port, so "::1:8080" splits into host "::1" and port
            // 8080.
            auto colon = v.rfind(':');
            if (colon == std::string::npos || !ParseNumber(v.c_str() + colon + 1, 65535, n)) {
                std::fprintf(stderr, "bare_server: --listen needs HOST:PORT\n");
                return false;
            }
            o.host = v.substr(0, colon);
            o.port = static_cast<unsigned short>(n);
        } else if (arg == "--threads" && ParseNumber(value, kMaxThreads, n) && n > 0) {
            o.threads = static_cast<unsigned>(n);
        } else if (arg == "--seconds" && ParseNumber(value, kMaxSeconds, n) && n > 0) {
            o.seconds = n;
        } else if (arg == "--body") {
            o.body = value;
        } else {
            // A known option with a bad number also ends here, because the number check is part of
            // its condition: --threads 65 is reported as a bad option.
            std::fprintf(stderr, "bare_server: bad option %s %s\n", arg.c_str(), value);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    if (!ParseOptions(argc, argv, options))
        return 2;
    beast::error_code ec;
    auto address = net::ip::make_address(options.host, ec);
    // make_address takes only numeric addresses, so a name such as localhost is refused as well.
    if (ec || !address.is_loopback()) {
        std::fprintf(stderr, "bare_server: listens on a loopback address only, not %s\n",
                     options.host.c_str());
        return 2;
    }
    try {
        net::io_context ioc(static_cast<int>(options.threads));
        Listener listener(ioc, options.body);
        if (!listener.Open({address, options.port}))
            return 1;
        // The accept is queued before any thread calls run(), which would return at once if it had
        // no work.
        listener.Accept();

        // Stops on a signal or when its time is up, whichever comes first.
        net::signal_set signals(ioc, SIGINT, SIGTERM);
        net::steady_timer deadline(ioc, std::chrono::seconds(options.seconds));
        // stop() makes run() return on all threads without waiting for open sessions.
        auto stop = [&] {
            listener.Close();
            ioc.stop();
        };
        signals.async_wait([&](beast::error_code, int) { stop(); });
        deadline.async_wait([&](beast::error_code e) {
            if (!e)
                stop();
        });

        std::printf("bare_server: listening on http://%s:%u\n", options.host.c_str(),
                    listener.Port());
        // When stdout is a pipe it is block-buffered, and a script waiting for the port would not
        // see the line without this flush.
        std::fflush(stdout);
        std::vector<std::thread> pool;
        // Starts at 1 because the main thread runs the context too: --threads 4 creates three
        // more.
        for (unsigned i = 1; i < options.threads; ++i)
            pool.emplace_back([&ioc] { ioc.run(); });
        ioc.run();
        for (auto &t : pool)
            t.join();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bare_server: %s\n", e.what());
        return 1;
    }
    return 0;
}
