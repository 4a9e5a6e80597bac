// The host's listening sockets. On a loopback address it listens on the other loopback
// address at the same port as well: browsers send http://localhost:P to ::1 or 127.0.0.1,
// and another user's program holding the twin would serve pages under an origin the host
// allows. Where the twin cannot be had, what is missing is told with its reason.
#ifndef OVKHOST_LOOPBACK_TWIN_H
#define OVKHOST_LOOPBACK_TWIN_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "host/admission/origin_policy.h"

namespace ovkhost {

// Ports tried when any port will do (port 0) and the twin of the one the system gave is
// taken: each try is a new port, so a few find one free on both on any machine that is
// not out of ports; past them the host serves without the twin rather than not at all.
inline constexpr std::size_t kTwinPortAttempts = 8;

// Opens acceptor and has it listen on endpoint, as every listener of the host does; on
// an error the acceptor is closed again and the error returned.
boost::system::error_code ListenOn(boost::asio::ip::tcp::acceptor &acceptor,
                                   const boost::asio::ip::tcp::endpoint &endpoint);

// ::1 for 127.0.0.1, 127.0.0.1 for ::1 (and its IPv4-mapped form); nothing for any other.
std::optional<boost::asio::ip::address> LoopbackTwin(const boost::asio::ip::address &address);

struct UnheldAddress {
    std::string address; // "[::1]:8080"
    std::string reason;  // why the host does not listen there
};

struct Listeners {
    std::vector<boost::asio::ip::tcp::acceptor> acceptors; // listening; the one asked for first
    std::vector<UnheldAddress> unheld;
};

// Listens on asked, and on its twin when it has one. False, with error set, when asked
// itself cannot be listened on; the twin missing is not an error but an entry in unheld.
bool OpenListeners(const boost::asio::any_io_executor &executor,
                   const boost::asio::ip::tcp::endpoint &asked, Listeners &out, std::string &error);

// What one listening socket holds of the two loopback addresses at its port: its own, or
// for an unspecified address its family's (both for a dual-stack ::).
LoopbackHold HoldOf(const boost::asio::ip::tcp::acceptor &acceptor);

// The twins missing from sockets that were handed over (by the service manager): for each
// one on 127.0.0.1 or ::1 whose twin at the same port is not among them.
std::vector<UnheldAddress> MissingTwins(const std::vector<boost::asio::ip::tcp::endpoint> &held,
                                        const std::string &reason);

} // namespace ovkhost

#endif
