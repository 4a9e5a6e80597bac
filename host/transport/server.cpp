#include "host/transport/server.h"

#include <algorithm>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "host/admission/access_policy.h"
#include "host/admission/user_policy.h"
#include "host/base/host_limits.h"
#include "host/base/host_log.h"
#include "host/router/wamp_router.h"
#include "host/service/service_manager.h"
#include "host/telemetry/admin_events.h"
#include "host/telemetry/refusal_log.h"
#include "host/transport/connections.h"
#include "host/transport/http_session.h"
#include "host/transport/peer_admission.h"
#include "host/transport/server_binding.h"
#include "host/transport/session_parts.h"

namespace ovkhost {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kBusyResponse = "HTTP/1.1 503 Service Unavailable\r\n"
                                           "Server: ovkhost\r\n"
                                           "Content-Type: text/plain; charset=utf-8\r\n"
                                           "Content-Length: 21\r\n"
                                           "Retry-After: 1\r\n"
                                           "Connection: close\r\n"
                                           "\r\n"
                                           "too many connections\n";

// A connection beyond the limit: told so, then closed once its request bytes are drained.
class BusyAnswer : public std::enable_shared_from_this<BusyAnswer> {
public:
    BusyAnswer(tcp::socket &&socket, std::atomic<std::size_t> &count)
        : m_stream(std::move(socket)), m_count(count) {}
    ~BusyAnswer() { --m_count; }

    void Start() {
        m_stream.expires_after(kLingerTimeout);
        net::async_write(m_stream, net::buffer(kBusyResponse.data(), kBusyResponse.size()),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             beast::error_code ignored;
                             self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                             if (ec)
                                 return;
                             self->Drain();
                         });
    }

private:
    void Drain() {
        m_stream.async_read_some(net::buffer(m_buffer),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                     self->m_drained += n;
                                     if (!ec && self->m_drained < kLingerDrainLimit)
                                         self->Drain();
                                 });
    }

    beast::tcp_stream m_stream;
    std::atomic<std::size_t> &m_count;
    std::size_t m_drained = 0;
    char m_buffer[4096];
};

std::string PeerLabel(const tcp::socket &socket) {
    beast::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    return ec ? "-" : EndpointText(peer);
}

} // namespace

Server::Server(ServerBinding &binding, SessionParts &parts)
    : m_ioc(binding.Context()), m_parts(parts), m_strand(binding.Strand()),
      m_signals(binding.Signals()), m_graceTimer(m_strand), m_sweepTimer(m_strand),
      m_idleTimer(m_strand), m_refusalLogTimer(m_strand) {
    for (tcp::acceptor &acceptor : binding.Acceptors())
        m_listeners.push_back(std::make_unique<Listener>(acceptor, m_strand));
}

bool Server::AnyAccepting() const {
    return std::any_of(m_listeners.begin(), m_listeners.end(),
                       [](const auto &listener) { return listener->accepting; });
}

void Server::Start() {
    m_signals.async_wait(beast::bind_front_handler(&Server::OnSignal, this));
    net::post(m_strand, [this] {
        for (const auto &listener : m_listeners)
            Accept(*listener);
        SweepCalls();
        SweepRefusals();
        if (m_idleExit.count() > 0) {
            m_idleSince = std::chrono::steady_clock::now();
            WatchIdle();
        }
    });
}

void Server::WatchIdle() {
    if (m_shuttingDown)
        return;
    m_idleTimer.expires_after(
        std::min<std::chrono::steady_clock::duration>(kIdleCheckInterval, m_idleExit));
    m_idleTimer.async_wait([this](beast::error_code ec) {
        if (!ec && !m_shuttingDown)
            CheckIdle();
    });
}

void Server::CheckIdle() {
    auto now = std::chrono::steady_clock::now();
    // A connection that came and went between two looks counts too, and so does an open
    // admin event stream: someone is watching this host.
    std::uint64_t admitted = m_parts.registry.Admitted();
    if (m_parts.registry.Count() > 0 || m_rejecting.load() > 0 || admitted != m_lastAdmitted ||
        AdminEvents().HasReaders()) {
        m_lastAdmitted = admitted;
        m_idleSince.reset();
        WatchIdle();
        return;
    }
    // The last connection went some time since the last look: counting from this look, the
    // host never stops sooner than the idle time after it.
    if (!m_idleSince)
        m_idleSince = now;
    if (now - *m_idleSince < m_idleExit) {
        WatchIdle();
        return;
    }
    if (!AnyAccepting()) {
        // Waiting to retry a failed accept: no connection taken that could be dropped.
        LogInfo("no connection for " + std::to_string(m_idleExit.count()) + " s; stopping");
        BeginShutdown();
        return;
    }
    // An acceptor may have taken a connection whose handler has yet to run: cancel, and
    // stop only if every accept ends cancelled (OnAccept).
    m_idleStopping = true;
    m_idleInterrupted = false;
    for (const auto &listener : m_listeners) {
        beast::error_code ignored;
        if (listener->accepting)
            listener->acceptor.cancel(ignored);
    }
}

void Server::SweepCalls() {
    if (m_stopped)
        return;
    m_sweepTimer.expires_after(kWampCallSweep);
    m_sweepTimer.async_wait([this](beast::error_code ec) {
        if (ec || m_stopped)
            return;
        m_parts.router.ExpireCalls(WampRouter::Clock::now());
        SweepCalls();
    });
}

void Server::SweepRefusals() {
    if (m_stopped)
        return;
    m_refusalLogTimer.expires_after(kRefusalLogWindow);
    m_refusalLogTimer.async_wait([this](beast::error_code ec) {
        if (ec || m_stopped)
            return;
        SweepRefusalLog();
        SweepRefusals();
    });
}

void Server::Accept(Listener &listener) {
    if (m_shuttingDown || listener.accepting)
        return;
    listener.accepting = true;
    listener.acceptor.async_accept(net::make_strand(m_ioc),
                                   [this, &listener](beast::error_code ec, tcp::socket socket) {
                                       OnAccept(listener, ec, std::move(socket));
                                   });
}

void Server::OnAccept(Listener &listener, beast::error_code ec, tcp::socket socket) {
    listener.accepting = false;
    if (m_shuttingDown)
        return;
    if (m_idleStopping) {
        if (ec != net::error::operation_aborted) {
            m_idleInterrupted = true;
            if (!ec)
                Serve(std::move(socket));
        }
        if (AnyAccepting())
            return; // the other cancelled accepts have yet to end
        m_idleStopping = false;
        if (!m_idleInterrupted) {
            LogInfo("no connection for " + std::to_string(m_idleExit.count()) + " s; stopping");
            BeginShutdown();
            return;
        }
        // A connection arrived as the host was about to stop: serve it and wait again.
        m_idleSince.reset();
        WatchIdle();
        for (const auto &each : m_listeners)
            Accept(*each);
        return;
    }
    if (ec == net::error::operation_aborted)
        return;
    if (ec) {
        // Out of descriptors and the like: report, wait a little instead of spinning.
        LogWarning("accepting a connection failed: " + ec.message());
        listener.retryTimer.expires_after(kAcceptRetry);
        listener.retryTimer.async_wait([this, &listener](beast::error_code e) {
            // While the idle stop is decided this one waits; it is taken up after.
            if (!e && !m_idleStopping)
                Accept(listener);
        });
        return;
    }
    Serve(std::move(socket));
    Accept(listener);
}

void Server::Serve(tcp::socket socket) {
    if (!AdmitPeer(socket, m_peerUsers, m_parts.access.Get()->users, "connection")) {
        // Closed before a byte is read or written: another user learns nothing here.
        beast::error_code ignored;
        socket.close(ignored);
        return;
    }
    // Answers and WAMP events are small writes: without this, each waits for the
    // peer's delayed acknowledgement of the one before (tens of milliseconds).
    beast::error_code noDelayError;
    socket.set_option(tcp::no_delay(true), noDelayError);
    if (noDelayError)
        LogWarning("cannot switch off send coalescing: " + noDelayError.message());
    ConnectionSlot slot = m_parts.registry.Admit();
    if (!slot) {
        NoteRefusal(RefusalReason::Limits, PeerLabel(socket), "too many connections");
        if (m_rejecting.load() < kMaxRejecting) {
            ++m_rejecting;
            std::make_shared<BusyAnswer>(std::move(socket), m_rejecting)->Start();
        }
        // else: the socket closes as it goes out of scope
    } else {
        std::make_shared<HttpSession>(std::move(socket), m_parts, std::move(slot))->Start();
    }
}

void Server::OnSignal(beast::error_code ec, int signal) {
    if (ec)
        return; // cancelled: the host has stopped
    if (signal == SIGHUP) {
        if (m_shuttingDown)
            LogInfo("received SIGHUP while stopping; the settings are not reloaded");
        else if (m_reload)
            m_reload();
        m_signals.async_wait(beast::bind_front_handler(&Server::OnSignal, this));
        return;
    }
    if (!m_shuttingDown) {
        LogInfo(std::string("received ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                "; finishing open requests");
        BeginShutdown();
        // A second signal closes what is still open without waiting.
        m_signals.async_wait(beast::bind_front_handler(&Server::OnSignal, this));
        return;
    }
    LogInfo("second signal; closing every connection now");
    m_parts.registry.AbortAll();
}

void Server::BeginShutdown() {
    m_shuttingDown = true;
    NotifyStopping();
    if (m_onStop)
        m_onStop();
    m_parts.stopping = true;
    for (const auto &listener : m_listeners) {
        beast::error_code ignored;
        listener->acceptor.close(ignored);
        listener->retryTimer.cancel();
    }
    m_idleTimer.cancel();
    m_graceTimer.expires_after(kShutdownGrace);
    m_graceTimer.async_wait([this](beast::error_code ec) {
        if (ec)
            return;
        LogWarning(std::to_string(m_parts.registry.Count()) +
                   " connection(s) did not finish in time; closing them");
        m_parts.registry.AbortAll();
    });
    // Once the last connection is gone nothing keeps the threads: cancel what waits.
    m_parts.registry.StopAll([this] {
        net::post(m_strand, [this] {
            m_stopped = true;
            m_graceTimer.cancel();
            m_signals.cancel();
            m_sweepTimer.cancel();
            m_refusalLogTimer.cancel();
        });
    });
}

void Server::Run(unsigned threads) {
    auto work = [this] {
        for (;;) {
            try {
                m_ioc.run();
                return;
            } catch (const std::exception &e) {
                LogError(std::string("unexpected failure in a worker thread: ") + e.what());
            } catch (...) {
                LogError("unexpected failure in a worker thread");
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i)
        pool.emplace_back(work);
    work();
    for (auto &t : pool)
        t.join();
    // What the last second left out is told before the host says it stopped.
    SweepRefusalLog(true);
}

} // namespace ovkhost
