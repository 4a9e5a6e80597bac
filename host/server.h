// The listening socket, the worker threads and the orderly stop: on SIGINT or SIGTERM the
// host stops accepting, lets connections finish what is in flight, then returns from Run.
// SIGHUP runs the reload handler instead. With an idle exit set, the host stops the same
// way once it has had no connection for that long.
#ifndef OVKHOST_SERVER_H
#define OVKHOST_SERVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>

#include "host/peer_user.h"

namespace ovkhost {

struct ServerContext;

class Server {
public:
    Server(boost::asio::io_context &ioc, ServerContext &context);

    bool Listen(const boost::asio::ip::tcp::endpoint &endpoint, std::string &error);
    // Serves a socket that already listens (one the service manager passed); owns it after.
    bool Adopt(int fd, std::string &error);
    std::uint16_t Port() const;
    boost::asio::ip::tcp::endpoint LocalEndpoint() const;
    // Runs on SIGHUP, on the server's strand, while the host is not stopping.
    void SetReloadHandler(std::function<void()> reload) { m_reload = std::move(reload); }
    // Runs once as the host begins to stop, on the server's strand.
    void SetStopHandler(std::function<void()> onStop) { m_onStop = std::move(onStop); }
    // Stop after idle with no connection open (call before Start).
    void SetIdleExit(std::chrono::seconds idle) { m_idleExit = idle; }
    // Begins accepting and watching for the stop signals.
    void Start();
    // Runs the worker threads (this one among them) until the host has stopped.
    void Run(unsigned threads);

private:
    void Accept();
    void OnAccept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);
    // Whether the user at the other end is one this host serves; logs a refusal.
    bool ServesPeer(const boost::asio::ip::tcp::socket &socket);
    void OnSignal(boost::beast::error_code ec, int signal);
    void WatchIdle();
    void CheckIdle();
    void BeginShutdown();
    // Answers WAMP calls past their time, every kWampCallSweep until the host has stopped.
    void SweepCalls();
    // Writes the summaries of refusal bursts that ended, every kRefusalLogWindow.
    void SweepRefusals();

    boost::asio::io_context &m_ioc;
    ServerContext &m_context;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::signal_set m_signals;
    boost::asio::steady_timer m_graceTimer;
    boost::asio::steady_timer m_retryTimer;
    boost::asio::steady_timer m_sweepTimer;
    boost::asio::steady_timer m_idleTimer;
    boost::asio::steady_timer m_refusalLogTimer;
    std::function<void()> m_reload;
    std::function<void()> m_onStop;
    std::chrono::seconds m_idleExit{0};
    // On m_strand: the idle watch. The admissions seen last, and when a connection was last
    // open; m_idleStopping while the accept in progress is cancelled to stop.
    std::uint64_t m_lastAdmitted = 0;
    // Since when the looks have found no connection; empty while one is open.
    std::optional<std::chrono::steady_clock::time_point> m_idleSince;
    bool m_idleStopping = false;
    bool m_accepting = false; // an async_accept is in progress
    std::atomic<std::size_t> m_rejecting{0};
    PeerUserLookup m_peerUsers; // on m_strand only
    bool m_shuttingDown = false;
    bool m_stopped = false; // on m_strand: every connection has gone
};

} // namespace ovkhost

#endif
