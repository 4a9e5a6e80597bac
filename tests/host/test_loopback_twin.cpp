/*
 * Checks that a host asked to listen on one loopback address also listens on the other, its twin,
 * at the same port, and that it tells when it cannot. LoopbackTwin pairs the addresses,
 * OpenListeners opens real sockets and notes in unheld what it failed to get, and MissingTwins
 * works out the same gap from a list of endpoints. The socket tests need a machine with both IPv4
 * and IPv6 loopback.
 */
#include "host/transport/loopback_twin.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace ovkhost {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

const net::ip::address kV4 = net::ip::make_address("127.0.0.1");
const net::ip::address kV6 = net::ip::make_address("::1");

// A port free on both loopback addresses, held by nothing once it is returned.
std::uint16_t FreePairPort(net::io_context &ioc) {
    for (;;) {
        // Port 0 lets the system choose a free IPv4 port; the same number is then tried on IPv6.
        // Both acceptors close at the end of each round, so a failed round holds nothing.
        tcp::acceptor v4(ioc, tcp::endpoint(kV4, 0));
        std::uint16_t port = v4.local_endpoint().port();
        tcp::acceptor v6(ioc);
        boost::system::error_code ec;
        v6.open(tcp::v6());
        // The error code overload makes a port taken on IPv6 a reason for another round, where the
        // throwing one would end the test.
        v6.bind(tcp::endpoint(kV6, port), ec);
        if (!ec)
            return port;
    }
}

std::vector<tcp::endpoint> EndpointsOf(const Listeners &listeners) {
    std::vector<tcp::endpoint> endpoints;
    // The order is kept, because the tests expect the asked address first and its twin second.
    for (const tcp::acceptor &acceptor : listeners.acceptors)
        endpoints.push_back(acceptor.local_endpoint());
    return endpoints;
}

TEST(LoopbackTwin, OnlyTheTwoLoopbackAddressesHaveATwin) {
    EXPECT_EQ(LoopbackTwin(kV4), kV6);
    EXPECT_EQ(LoopbackTwin(kV6), kV4);
    EXPECT_EQ(LoopbackTwin(net::ip::make_address("::ffff:127.0.0.1")), kV6);
    for (const char *other : {"127.0.0.2", "0.0.0.0", "::", "192.0.2.1", "2001:db8::1"})
        EXPECT_FALSE(LoopbackTwin(net::ip::make_address(other))) << other;
}

TEST(LoopbackTwin, ListensOnBothAtOnePort) {
    net::io_context ioc;
    for (const auto &asked : {kV4, kV6}) {
        // Any port: one free on both; a given port: that one.
        for (bool anyPort : {true, false}) {
            std::uint16_t port = anyPort ? 0 : FreePairPort(ioc);
            // Declared inside the loop so that the sockets of one round are closed before the next
            // one opens its own.
            Listeners listeners;
            std::string error;
            ASSERT_TRUE(
                OpenListeners(ioc.get_executor(), tcp::endpoint(asked, port), listeners, error))
                << error;
            auto endpoints = EndpointsOf(listeners);
            ASSERT_EQ(endpoints.size(), 2u);
            EXPECT_EQ(endpoints[0].address(), asked);
            EXPECT_EQ(endpoints[1].address(), *LoopbackTwin(asked));
            // With port 0 this is the point of the test: the twin must take the port the first
            // socket was given, not a free one of its own.
            EXPECT_EQ(endpoints[0].port(), endpoints[1].port());
            if (!anyPort) {
                EXPECT_EQ(endpoints[0].port(), port);
            }
            EXPECT_TRUE(listeners.unheld.empty());
            LoopbackHold first = HoldOf(listeners.acceptors[0]);
            EXPECT_EQ(first.v4, asked.is_v4());
            EXPECT_EQ(first.v6, asked.is_v6());
        }
    }
}

TEST(LoopbackTwin, ATakenTwinIsToldAndATakenAddressIsAnError) {
    net::io_context ioc;
    std::uint16_t port = FreePairPort(ioc);
    // Occupies the twin before the host asks for the IPv4 address. A missing twin is no failure:
    // the call succeeds with one acceptor and names the other address with the system's reason.
    tcp::acceptor other(ioc, tcp::endpoint(kV6, port));
    Listeners listeners;
    std::string error;
    ASSERT_TRUE(OpenListeners(ioc.get_executor(), tcp::endpoint(kV4, port), listeners, error));
    ASSERT_EQ(listeners.acceptors.size(), 1u);
    ASSERT_EQ(listeners.unheld.size(), 1u);
    EXPECT_EQ(listeners.unheld[0].address, "[::1]:" + std::to_string(port));
    EXPECT_EQ(listeners.unheld[0].reason, "Address already in use");

    Listeners none;
    // Now the taken address is the one asked for, so the call fails and leaves no acceptor behind.
    EXPECT_FALSE(OpenListeners(ioc.get_executor(), tcp::endpoint(kV6, port), none, error));
    EXPECT_EQ(error, "cannot listen on [::1]:" + std::to_string(port) + ": Address already in use");
    EXPECT_TRUE(none.acceptors.empty());
}

TEST(LoopbackTwin, HandedSocketsMissTheTwinTheyLack) {
    auto at = [](const char *address, std::uint16_t port) {
        return tcp::endpoint(net::ip::make_address(address), port);
    };
    struct Case {
        std::vector<tcp::endpoint> held;
        std::vector<std::string> missing;
    };
    const Case cases[] = {
        {{at("127.0.0.1", 8080), at("::1", 8080)}, {}},
        {{at("127.0.0.1", 8080)}, {"[::1]:8080"}},
        {{at("::1", 8080)}, {"127.0.0.1:8080"}},
        // The twin at another port is not the twin.
        {{at("127.0.0.1", 8080), at("::1", 8081)}, {"[::1]:8080", "127.0.0.1:8081"}},
        // An unspecified address of the twin's family holds it; other addresses have none.
        {{at("127.0.0.1", 8080), at("::", 8080)}, {}},
        {{at("0.0.0.0", 8080)}, {}},
        {{at("192.0.2.1", 8080)}, {}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> missing;
        // The reason is the caller's own text and comes back unchanged with each missing address.
        for (const UnheldAddress &unheld : MissingTwins(c.held, "not passed")) {
            missing.push_back(unheld.address);
            EXPECT_EQ(unheld.reason, "not passed");
        }
        EXPECT_EQ(missing, c.missing) << c.held.size();
    }
}

} // namespace
} // namespace ovkhost
