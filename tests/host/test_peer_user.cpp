#include "host/admission/peer_user.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

namespace ovkhost {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// One accepted loopback connection: the server's end, as the host sees it.
struct Accepted {
    tcp::socket server;
    tcp::endpoint peer;
    tcp::endpoint local;
};

class PeerUserTest : public ::testing::Test {
protected:
    // A listener on address, port 0; false when the address family is unavailable here.
    bool Listen(const net::ip::address &address) {
        boost::system::error_code ec;
        m_acceptor.open(address.is_v4() ? tcp::v4() : tcp::v6(), ec);
        if (!ec)
            m_acceptor.bind({address, 0}, ec);
        if (!ec)
            m_acceptor.listen(16, ec);
        return !ec;
    }

    Accepted Accept() {
        tcp::socket server = m_acceptor.accept();
        tcp::endpoint peer = server.remote_endpoint();
        tcp::endpoint local = server.local_endpoint();
        return {std::move(server), peer, local};
    }

    tcp::socket Connect(const tcp::endpoint &to) {
        tcp::socket client(m_ioc);
        client.connect(to);
        return client;
    }

    net::io_context m_ioc;
    tcp::acceptor m_acceptor{m_ioc};
    PeerUserLookup m_lookup;
};

TEST_F(PeerUserTest, FindsTheOwnerOfALoopbackPeerOverIPv4AndIPv6) {
    ASSERT_TRUE(Listen(net::ip::make_address("127.0.0.1")));
    tcp::socket client = Connect(m_acceptor.local_endpoint());
    Accepted a = Accept();
    PeerOwner owner = m_lookup.Find(a.peer, a.local);
    ASSERT_EQ(owner.kind, PeerOwner::Kind::User) << owner.why;
    EXPECT_EQ(owner.uid, ::geteuid());
    // The same socket is found again: the lookup's one netlink socket is reused.
    EXPECT_EQ(m_lookup.Find(a.peer, a.local).kind, PeerOwner::Kind::User);

    net::io_context ioc6;
    tcp::acceptor v6(ioc6);
    boost::system::error_code ec;
    v6.open(tcp::v6(), ec);
    if (!ec)
        v6.bind({net::ip::make_address("::1"), 0}, ec);
    if (!ec)
        v6.listen(4, ec);
    if (ec)
        GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
    tcp::socket client6(ioc6);
    client6.connect(v6.local_endpoint());
    tcp::socket server6 = v6.accept();
    owner = m_lookup.Find(server6.remote_endpoint(), server6.local_endpoint());
    ASSERT_EQ(owner.kind, PeerOwner::Kind::User) << owner.why;
    EXPECT_EQ(owner.uid, ::geteuid());
}

TEST_F(PeerUserTest, IPv4InIPv6FormIsLookedUpAsIPv4) {
    // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d; the peer's socket is an
    // IPv4 one, or a dual-stack client's IPv6 socket, and both are found.
    ASSERT_TRUE(Listen(net::ip::make_address("127.0.0.1")));
    tcp::socket plain = Connect(m_acceptor.local_endpoint());
    Accepted a = Accept();
    auto mapped = [](const tcp::endpoint &e) {
        return tcp::endpoint(net::ip::make_address_v6(net::ip::v4_mapped, e.address().to_v4()),
                             e.port());
    };
    PeerOwner owner = m_lookup.Find(mapped(a.peer), mapped(a.local));
    ASSERT_EQ(owner.kind, PeerOwner::Kind::User) << owner.why;
    EXPECT_EQ(owner.uid, ::geteuid());

    tcp::socket dual(m_ioc);
    boost::system::error_code ec;
    dual.open(tcp::v6(), ec);
    if (ec)
        GTEST_SKIP() << "no IPv6 sockets here: " << ec.message();
    dual.connect(mapped(m_acceptor.local_endpoint()));
    Accepted b = Accept();
    owner = m_lookup.Find(b.peer, b.local);
    ASSERT_EQ(owner.kind, PeerOwner::Kind::User) << owner.why;
    EXPECT_EQ(owner.uid, ::geteuid());
}

TEST_F(PeerUserTest, AddressesOfNoSocketAreNotHere) {
    ASSERT_TRUE(Listen(net::ip::make_address("127.0.0.1")));
    tcp::socket client = Connect(m_acceptor.local_endpoint());
    Accepted a = Accept();
    // The same addresses with another peer port, and the listener's own address as a peer:
    // a listening socket is not the peer.
    tcp::endpoint otherPort(a.peer.address(), static_cast<unsigned short>(a.peer.port() ^ 1));
    for (const auto &peer : {otherPort, m_acceptor.local_endpoint()}) {
        PeerOwner owner = m_lookup.Find(peer, a.local);
        EXPECT_EQ(owner.kind, PeerOwner::Kind::NotHere) << peer << ": " << owner.why;
    }
}

TEST_F(PeerUserTest, APeerThatClosedItsSocketHasNoOwner) {
    // What is left of a closed socket is reported as uid 0; that must not pass for root.
    ASSERT_TRUE(Listen(net::ip::make_address("127.0.0.1")));
    tcp::socket client = Connect(m_acceptor.local_endpoint());
    Accepted a = Accept();
    client.close();
    PeerOwner owner = m_lookup.Find(a.peer, a.local);
    EXPECT_EQ(owner.kind, PeerOwner::Kind::Unknown);
    EXPECT_NE(owner.why.find("closed"), std::string::npos) << owner.why;
}

TEST_F(PeerUserTest, NamesTheUserOfAnotherProcess) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start a client as another user";
    ASSERT_TRUE(Listen(net::ip::make_address("127.0.0.1")));
    tcp::endpoint to = m_acceptor.local_endpoint();
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        // The socket is made after the switch, so it is the other user's.
        char connected = '0';
        net::io_context ioc;
        tcp::socket s(ioc);
        boost::system::error_code ec;
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            s.connect(to, ec);
            if (!ec)
                connected = '1';
        }
        [[maybe_unused]] ssize_t n = ::write(ready[1], &connected, 1);
        char byte;
        n = ::read(done[0], &byte, 1); // hold the connection until the lookup is made
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char connected = '0';
    [[maybe_unused]] ssize_t n = ::read(ready[0], &connected, 1);
    PeerOwner owner;
    if (connected == '1') {
        Accepted a = Accept();
        owner = m_lookup.Find(a.peer, a.local);
    }
    ::close(done[1]);
    ::close(ready[0]);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(connected, '1') << "the client as uid 65534 could not connect";
    ASSERT_EQ(owner.kind, PeerOwner::Kind::User) << owner.why;
    EXPECT_EQ(owner.uid, 65534u);
}

TEST(LoopbackPeer, CoversBothFamiliesAndTheMappedForm) {
    EXPECT_TRUE(IsLoopbackPeer(net::ip::make_address("127.0.0.1")));
    EXPECT_TRUE(IsLoopbackPeer(net::ip::make_address("127.1.2.3")));
    EXPECT_TRUE(IsLoopbackPeer(net::ip::make_address("::1")));
    EXPECT_TRUE(IsLoopbackPeer(net::ip::make_address("::ffff:127.0.0.1")));
    EXPECT_FALSE(IsLoopbackPeer(net::ip::make_address("192.168.1.5")));
    EXPECT_FALSE(IsLoopbackPeer(net::ip::make_address("::ffff:192.168.1.5")));
    EXPECT_FALSE(IsLoopbackPeer(net::ip::make_address("fe80::1")));
}

} // namespace
} // namespace ovkhost
