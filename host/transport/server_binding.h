// What the server holds from before the plug-in is loaded: its listening sockets, bound
// here or passed by the service manager, and the stop signals, caught from then on so that
// one that comes while the plug-in loads stops the host in order once it serves. A port
// that cannot be had thus stops the start before there is a plug-in to finalize. Server
// serves from it.
#ifndef OVKHOST_SERVER_BINDING_H
#define OVKHOST_SERVER_BINDING_H

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "host/admission/origin_policy.h"
#include "host/transport/loopback_twin.h"

namespace ovkhost {

class ServerBinding {
public:
    using Executor = boost::asio::strand<boost::asio::io_context::executor_type>;

    explicit ServerBinding(boost::asio::io_context &ioc);
    ServerBinding(const ServerBinding &) = delete;
    ServerBinding &operator=(const ServerBinding &) = delete;

    // Listens on endpoint, and on a loopback address on its twin too (loopback_twin.h):
    // false, with error set, when endpoint itself cannot be had.
    bool Listen(const boost::asio::ip::tcp::endpoint &endpoint, std::string &error);
    // Serves a socket that already listens (one the service manager passed); owns it after.
    bool Adopt(int fd, std::string &error);
    // Of the first socket: the one asked for, or the first passed.
    std::uint16_t Port() const;
    boost::asio::ip::tcp::endpoint LocalEndpoint() const;
    // Of every socket, in the order they were opened or passed.
    std::vector<boost::asio::ip::tcp::endpoint> LocalEndpoints() const;
    LoopbackHold Hold() const;
    // The twin Listen could not have, with why.
    const std::vector<UnheldAddress> &Unheld() const { return m_unheld; }

    // For the server: the strand its sockets, signals and timers are on.
    boost::asio::io_context &Context() const { return m_ioc; }
    const Executor &Strand() const { return m_strand; }
    std::vector<boost::asio::ip::tcp::acceptor> &Acceptors() { return m_acceptors; }
    // SIGINT, SIGTERM and SIGHUP.
    boost::asio::signal_set &Signals() { return m_signals; }

private:
    boost::asio::io_context &m_ioc;
    Executor m_strand;
    boost::asio::signal_set m_signals;
    std::vector<boost::asio::ip::tcp::acceptor> m_acceptors; // each on m_strand
    std::vector<UnheldAddress> m_unheld;
};

} // namespace ovkhost

#endif
