#include "host/admission/peer_user.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace ovkhost {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// The kernel answers while the request is being sent; this only bounds a fault.
constexpr long kAnswerTimeoutMs = 1000;

// IPv4 addresses in IPv6 form (a dual-stack listener's view) as plain IPv4: the kernel
// looks IPv4 connections up in the IPv4 table, the sockets of dual-stack clients included.
net::ip::address Unmapped(const net::ip::address &address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    return address;
}

// The address in the four 32-bit words of inet_diag_sockid, network order.
void PutAddress(const net::ip::address &address, __be32 (&words)[4]) {
    std::memset(words, 0, sizeof words);
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        std::memcpy(words, bytes.data(), bytes.size());
    } else {
        auto bytes = address.to_v6().to_bytes();
        std::memcpy(words, bytes.data(), bytes.size());
    }
}

net::ip::address GetAddress(unsigned family, const __be32 (&words)[4]) {
    if (family == AF_INET) {
        net::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), words, bytes.size());
        return net::ip::address_v4(bytes);
    }
    net::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), words, bytes.size());
    return Unmapped(net::ip::address_v6(bytes));
}

std::string ErrorText(int error) {
    return std::strerror(error);
}

} // namespace

PeerUserLookup::~PeerUserLookup() {
    if (m_fd >= 0)
        ::close(m_fd);
}

PeerOwner PeerUserLookup::Fail(std::string why) {
    // The next lookup starts on a fresh socket, with nothing of this one's left to read.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    PeerOwner owner;
    owner.why = std::move(why);
    return owner;
}

PeerOwner PeerUserLookup::Find(const tcp::endpoint &peer, const tcp::endpoint &local) {
    net::ip::address peerAddress = Unmapped(peer.address());
    net::ip::address localAddress = Unmapped(local.address());
    if (peerAddress.is_v4() != localAddress.is_v4()) {
        PeerOwner owner;
        owner.why = "the connection's two ends are of different address families";
        return owner;
    }

    if (m_fd < 0) {
        m_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (m_fd < 0)
            return Fail("cannot open the kernel's socket diagnostics: " + ErrorText(errno));
        timeval timeout{kAnswerTimeoutMs / 1000, (kAnswerTimeoutMs % 1000) * 1000};
        if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
            return Fail("cannot set a timeout on the socket diagnostics: " + ErrorText(errno));
    }

    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // No NLM_F_DUMP: the exact lookup of one socket, not a listing of all.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = ++m_sequence;
    request.body.sdiag_family = peerAddress.is_v4() ? AF_INET : AF_INET6;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    // The peer's socket: its own end is the source, ours the destination.
    request.body.id.idiag_sport = htons(peer.port());
    request.body.id.idiag_dport = htons(local.port());
    PutAddress(peerAddress, request.body.id.idiag_src);
    PutAddress(localAddress, request.body.id.idiag_dst);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(m_fd, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request))
        return Fail("cannot ask the kernel's socket diagnostics: " +
                    (sent < 0 ? ErrorText(errno) : std::string("short write")));

    alignas(nlmsghdr) std::array<char, 8192> buffer;
    for (;;) {
        ssize_t got = ::recv(m_fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Fail("no answer from the kernel's socket diagnostics: " +
                        (errno == EAGAIN || errno == EWOULDBLOCK ? std::string("timed out")
                                                                 : ErrorText(errno)));
        int left = static_cast<int>(got);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buffer.data()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != request.header.nlmsg_seq)
                continue; // a late answer to an earlier one
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return Fail("the socket diagnostics sent a truncated error");
                int error = -static_cast<const nlmsgerr *>(NLMSG_DATA(h))->error;
                if (error == 0)
                    continue; // an acknowledgement, not the answer
                if (error == ENOENT) {
                    PeerOwner owner;
                    owner.kind = PeerOwner::Kind::NotHere;
                    owner.why = "no socket of this machine has its addresses";
                    return owner;
                }
                return Fail("the kernel's socket diagnostics refused the lookup: " +
                            ErrorText(error));
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY)
                continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return Fail("the socket diagnostics sent a truncated answer");
            const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            // Without a connected socket of exactly these addresses the kernel may answer
            // with a listening socket on the peer's port: that is not the peer.
            if (found->idiag_state == TCP_LISTEN || ntohs(found->id.idiag_sport) != peer.port() ||
                ntohs(found->id.idiag_dport) != local.port() ||
                GetAddress(found->idiag_family, found->id.idiag_src) != peerAddress ||
                GetAddress(found->idiag_family, found->id.idiag_dst) != localAddress) {
                PeerOwner owner;
                owner.kind = PeerOwner::Kind::NotHere;
                owner.why = "no connected socket of this machine has its addresses";
                return owner;
            }
            PeerOwner owner;
            if (found->idiag_inode == 0) {
                // Closed by its program: what is left (an orphan, or a time-wait entry that
                // reports uid 0) belongs to no file and names no user.
                owner.why = "the peer has already closed its socket";
                return owner;
            }
            owner.kind = PeerOwner::Kind::User;
            owner.uid = static_cast<uid_t>(found->idiag_uid);
            return owner;
        }
    }
}

bool IsLoopbackPeer(const net::ip::address &address) {
    return Unmapped(address).is_loopback();
}

std::string EndpointText(const tcp::endpoint &endpoint) {
    std::string address = endpoint.address().to_string();
    if (endpoint.address().is_v6())
        address = "[" + address + "]";
    return address + ":" + std::to_string(endpoint.port());
}

} // namespace ovkhost
