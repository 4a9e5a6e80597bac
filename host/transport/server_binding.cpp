/*
 * Gathers the listening sockets, opened here or taken over as descriptors, along with the strand
 * and signal set used with them. Listen and Adopt both append to m_acceptors, and the port,
 * endpoint and loopback queries read that list afresh on each call, so they tell what has been
 * added so far.
 */
#include "host/transport/server_binding.h"

#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace ovkhost {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// From here on the three signals go to the set instead of their default action; one that arrives
// before a wait is started is kept for it.
ServerBinding::ServerBinding(net::io_context &ioc)
    : m_ioc(ioc), m_strand(net::make_strand(ioc)), m_signals(m_strand, SIGINT, SIGTERM, SIGHUP) {}

bool ServerBinding::Listen(const tcp::endpoint &endpoint, std::string &error) {
    Listeners opened;
    if (!OpenListeners(m_strand, endpoint, opened, error))
        return false;
    for (tcp::acceptor &acceptor : opened.acceptors)
        m_acceptors.push_back(std::move(acceptor));
    m_unheld = std::move(opened.unheld);
    return true;
}

bool ServerBinding::Adopt(int fd, std::string &error) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        error = "cannot read the address of the socket passed by the service manager: " +
                std::generic_category().message(errno);
        return false;
    }
    boost::system::error_code ec;
    tcp::acceptor acceptor(m_strand);
    // assign needs the protocol, which is why the address is read first. On success the acceptor
    // owns fd and closes it; on either failure fd is left open.
    acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        error = "cannot serve the socket passed by the service manager: " + ec.message();
        return false;
    }
    m_acceptors.push_back(std::move(acceptor));
    return true;
}

std::uint16_t ServerBinding::Port() const {
    return LocalEndpoint().port();
}

tcp::endpoint ServerBinding::LocalEndpoint() const {
    std::vector<tcp::endpoint> endpoints = LocalEndpoints();
    // With no readable acceptor this is a default endpoint, so Port gives 0.
    return endpoints.empty() ? tcp::endpoint() : endpoints.front();
}

std::vector<tcp::endpoint> ServerBinding::LocalEndpoints() const {
    std::vector<tcp::endpoint> endpoints;
    for (const tcp::acceptor &acceptor : m_acceptors) {
        boost::system::error_code ec;
        auto endpoint = acceptor.local_endpoint(ec);
        // An acceptor whose address cannot be read is left out, so positions here need not match
        // those in m_acceptors.
        if (!ec)
            endpoints.push_back(endpoint);
    }
    return endpoints;
}

LoopbackHold ServerBinding::Hold() const {
    LoopbackHold hold;
    for (const tcp::acceptor &acceptor : m_acceptors) {
        LoopbackHold one = HoldOf(acceptor);
        hold.v4 = hold.v4 || one.v4;
        hold.v6 = hold.v6 || one.v6;
    }
    return hold;
}

} // namespace ovkhost
