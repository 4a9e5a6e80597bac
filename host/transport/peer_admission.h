// Whether the user behind a new TCP connection may be served, for every listener of the
// host: the same check, and the same refusal, on the main port and the metrics port.
#ifndef OVKHOST_PEER_ADMISSION_H
#define OVKHOST_PEER_ADMISSION_H

#include <boost/asio/ip/tcp.hpp>

#include <string_view>

namespace ovkhost {

class PeerUserLookup;
class UserPolicy;

// True when policy serves the socket's user. A refusal is counted and logged at the
// refusal log's rate; what names the connection in its line ("connection", "metrics
// connection"). A connection whose addresses cannot be read (reset before it was taken)
// is refused too: its user cannot be known.
bool AdmitPeer(const boost::asio::ip::tcp::socket &socket, PeerUserLookup &users,
               const UserPolicy &policy, std::string_view what);

} // namespace ovkhost

#endif
