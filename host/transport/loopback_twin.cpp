/*
 * Opens the sockets for one asked endpoint and works out which loopback addresses a set of sockets
 * covers. OpenListeners binds the asked endpoint first, reads back the port it got, then binds the
 * twin at that port, both through ListenOn. HoldOf and MissingTwins look at sockets that are
 * already open: one asks a single socket what it covers, the other compares a list of endpoints
 * with each other. No state is kept between calls.
 */
#include "host/transport/loopback_twin.h"

#include <algorithm>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

#include "host/admission/peer_user.h"

namespace ovkhost {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

net::ip::address Unmapped(const net::ip::address &address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    return address;
}

} // namespace

boost::system::error_code ListenOn(tcp::acceptor &acceptor, const tcp::endpoint &endpoint) {
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // The option must be set between open and bind, as bind is what consults it. Each step runs
    // only while ec is clear, so the first failure is the one returned.
    if (!ec)
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        // A separate code, so that closing does not overwrite the cause held in ec.
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

std::optional<net::ip::address> LoopbackTwin(const net::ip::address &address) {
    net::ip::address plain = Unmapped(address);
    if (plain == net::ip::address(net::ip::address_v4::loopback()))
        return net::ip::address(net::ip::address_v6::loopback());
    if (plain == net::ip::address(net::ip::address_v6::loopback()))
        return net::ip::address(net::ip::address_v4::loopback());
    return std::nullopt;
}

bool OpenListeners(const net::any_io_executor &executor, const tcp::endpoint &asked, Listeners &out,
                   std::string &error) {
    out = Listeners{};
    std::optional<net::ip::address> twin = LoopbackTwin(asked.address());
    // Only port 0 comes round again. Leaving the pass destroys first and frees its port, and the
    // next bind asks the system for another; the eighth failure falls through to serving without
    // the twin.
    for (std::size_t attempt = 1;; ++attempt) {
        tcp::acceptor first(executor);
        if (auto ec = ListenOn(first, asked)) {
            error = "cannot listen on " + EndpointText(asked) + ": " + ec.message();
            return false;
        }
        if (!twin) {
            out.acceptors.push_back(std::move(first));
            return true;
        }
        boost::system::error_code ec;
        // When port 0 was asked, this is the port the system chose, say 40001. Binding the twin to
        // asked.port() would give it an unrelated one.
        const std::uint16_t port = first.local_endpoint(ec).port();
        if (ec) {
            error = "cannot read the port of " + EndpointText(asked) + ": " + ec.message();
            return false;
        }
        const tcp::endpoint twinEndpoint(*twin, port);
        tcp::acceptor second(executor);
        ec = ListenOn(second, twinEndpoint);
        if (!ec) {
            out.acceptors.push_back(std::move(first));
            out.acceptors.push_back(std::move(second));
            return true;
        }
        // Any port will do: another one may be free on both. A fixed port, or an address
        // this machine lacks (IPv6 off), stays as it is.
        if (asked.port() == 0 && ec == net::error::address_in_use && attempt < kTwinPortAttempts)
            continue;
        // first is still listening here, so the call succeeds with one acceptor and one unheld
        // entry.
        out.acceptors.push_back(std::move(first));
        std::string reason = ec.message();
        if (asked.port() == 0 && ec == net::error::address_in_use)
            reason += " (on " + std::to_string(kTwinPortAttempts) + " ports tried)";
        out.unheld.push_back({EndpointText(twinEndpoint), reason});
        return true;
    }
}

LoopbackHold HoldOf(const tcp::acceptor &acceptor) {
    LoopbackHold hold;
    boost::system::error_code ec;
    tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec)
        return hold;
    net::ip::address address = Unmapped(local.address());
    if (address.is_unspecified()) {
        if (address.is_v4()) {
            hold.v4 = true;
            return hold;
        }
        hold.v6 = true;
        // Starts as true, and v4 is claimed only if the option was read and is off: a failed read
        // counts as IPv6 only.
        net::ip::v6_only v6Only(true);
        acceptor.get_option(v6Only, ec);
        hold.v4 = !ec && !v6Only.value();
        return hold;
    }
    hold.v4 = address == net::ip::address(net::ip::address_v4::loopback());
    hold.v6 = address == net::ip::address(net::ip::address_v6::loopback());
    return hold;
}

std::vector<UnheldAddress> MissingTwins(const std::vector<tcp::endpoint> &held,
                                        const std::string &reason) {
    std::vector<UnheldAddress> missing;
    for (const tcp::endpoint &endpoint : held) {
        std::optional<net::ip::address> twin = LoopbackTwin(endpoint.address());
        if (!twin)
            continue;
        const tcp::endpoint wanted(*twin, endpoint.port());
        bool there = std::any_of(held.begin(), held.end(), [&](const tcp::endpoint &other) {
            net::ip::address address = Unmapped(other.address());
            return other.port() == wanted.port() &&
                   (address == wanted.address() ||
                    (address.is_unspecified() && address.is_v4() == wanted.address().is_v4()));
        });
        if (!there)
            missing.push_back({EndpointText(wanted), reason});
    }
    return missing;
}

} // namespace ovkhost
