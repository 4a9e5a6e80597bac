// Which local user owns the other end of a TCP connection. The kernel's socket
// diagnostics (NETLINK_SOCK_DIAG, inet_diag) find any TCP socket of this machine by its
// exact addresses and name the user that created it, without privileges.
#ifndef OVKHOST_PEER_USER_H
#define OVKHOST_PEER_USER_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace ovkhost {

struct PeerOwner {
    enum class Kind {
        User,    // uid holds the user that owns the peer's socket
        NotHere, // no socket of this machine has those addresses: a peer on another machine
        Unknown, // the lookup failed, or the socket has no owner any more; why says which
    };
    Kind kind = Kind::Unknown;
    uid_t uid = 0;
    std::string why;
};

// One netlink socket, opened on first use and opened afresh after any failure. Not for
// several threads at once: the acceptor is its only user.
class PeerUserLookup {
public:
    PeerUserLookup() = default;
    ~PeerUserLookup();
    PeerUserLookup(const PeerUserLookup &) = delete;
    PeerUserLookup &operator=(const PeerUserLookup &) = delete;

    // peer: the connection's remote end as this host sees it; local: this host's end.
    PeerOwner Find(const boost::asio::ip::tcp::endpoint &peer,
                   const boost::asio::ip::tcp::endpoint &local);

private:
    PeerOwner Fail(std::string why);

    int m_fd = -1;
    std::uint32_t m_sequence = 0;
};

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool IsLoopbackPeer(const boost::asio::ip::address &address);

// How a peer is named in the log: "127.0.0.1:PORT", "[::1]:PORT".
std::string EndpointText(const boost::asio::ip::tcp::endpoint &endpoint);

} // namespace ovkhost

#endif
