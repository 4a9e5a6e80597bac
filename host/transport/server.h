// Serving what the server's binding (server_binding.h) holds: accepting, the worker threads
// and the orderly stop: on SIGINT or SIGTERM the host stops accepting, lets connections
// finish what is in flight, then returns from Run. SIGHUP runs the reload handler instead.
// With an idle exit set, the host stops the same way once it has had no connection for
// that long.
#ifndef OVKHOST_SERVER_H
#define OVKHOST_SERVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>

#include "host/admission/peer_user.h"

namespace ovkhost {

class ServerBinding;
struct SessionParts;

class Server {
public:
    using Executor = boost::asio::strand<boost::asio::io_context::executor_type>;

    // binding and parts outlive the server.
    Server(ServerBinding &binding, SessionParts &parts);
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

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
    struct Listener {
        Listener(boost::asio::ip::tcp::acceptor &a, const Executor &executor)
            : acceptor(a), retryTimer(executor) {}
        boost::asio::ip::tcp::acceptor &acceptor; // the binding's
        boost::asio::steady_timer retryTimer;     // after a failed accept
        bool accepting = false;                   // an async_accept is in progress
    };
    bool AnyAccepting() const;
    void Accept(Listener &listener);
    void OnAccept(Listener &listener, boost::beast::error_code ec,
                  boost::asio::ip::tcp::socket socket);
    // A connection accepted: its user checked, then served or told the host is full.
    void Serve(boost::asio::ip::tcp::socket socket);
    void OnSignal(boost::beast::error_code ec, int signal);
    void WatchIdle();
    void CheckIdle();
    void BeginShutdown();
    // Answers WAMP calls past their time, every kWampCallSweep until the host has stopped.
    void SweepCalls();
    // Writes the summaries of refusal bursts that ended, every kRefusalLogWindow.
    void SweepRefusals();

    boost::asio::io_context &m_ioc;
    SessionParts &m_parts;
    Executor m_strand;                                  // the binding's
    std::vector<std::unique_ptr<Listener>> m_listeners; // each on m_strand
    boost::asio::signal_set &m_signals;
    boost::asio::steady_timer m_graceTimer;
    boost::asio::steady_timer m_sweepTimer;
    boost::asio::steady_timer m_idleTimer;
    boost::asio::steady_timer m_refusalLogTimer;
    std::function<void()> m_reload;
    std::function<void()> m_onStop;
    std::chrono::seconds m_idleExit{0};
    // On m_strand: the idle watch. The admissions seen last, and when a connection was last
    // open; m_idleStopping while the accepts in progress are cancelled to stop, and
    // m_idleInterrupted once one of them took a connection instead.
    std::uint64_t m_lastAdmitted = 0;
    // Since when the looks have found no connection; empty while one is open.
    std::optional<std::chrono::steady_clock::time_point> m_idleSince;
    bool m_idleStopping = false;
    bool m_idleInterrupted = false;
    std::atomic<std::size_t> m_rejecting{0};
    PeerUserLookup m_peerUsers; // on m_strand only
    bool m_shuttingDown = false;
    bool m_stopped = false; // on m_strand: every connection has gone
};

} // namespace ovkhost

#endif
