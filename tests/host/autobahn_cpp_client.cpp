// A native WAMP client, Autobahn|C++ with its own websocketpp transport (MessagePack
// only), against ovkhost: joins, subscribes, calls "demo/simple", waits for the card
// events a tap sends, unsubscribes and leaves with GOODBYE. The one thing added to its
// transport is the Origin header, set as the socket is made (the transport makes the
// connection itself, so the header cannot be set on it beforehand).
//
// Usage: autobahn_cpp_client URL ORIGIN EVENTS SECONDS. Each step is one line on standard
// output ("ready" once subscribed, when the card may be tapped); exit status 0 when every
// step succeeded within SECONDS, the host's close of the WebSocket after GOODBYE the last.
#include <autobahn/autobahn.hpp>
#include <autobahn/wamp_websocketpp_websocket_transport.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

namespace {

using Client = websocketpp::client<websocketpp::config::asio_client>;
using Transport = autobahn::wamp_websocketpp_websocket_transport<websocketpp::config::asio_client>;

std::mutex g_out;

void Say(const std::string &line) {
    std::lock_guard<std::mutex> lock(g_out);
    std::cout << line << std::endl;
}

[[noreturn]] void Die(const std::string &what) {
    Say("failed " + what);
    std::_Exit(1);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::cerr << "usage: autobahn_cpp_client URL ORIGIN EVENTS SECONDS\n";
        return 2;
    }
    const std::string url = argv[1];
    const std::string origin = argv[2];
    const int wanted = std::atoi(argv[3]);
    try {
        boost::asio::io_service io;
        boost::asio::steady_timer deadline(io, std::chrono::seconds(std::atoi(argv[4])));
        deadline.async_wait([](const boost::system::error_code &ec) {
            if (!ec)
                Die("time is up");
        });

        Client client;
        client.init_asio(&io);
        client.clear_access_channels(websocketpp::log::alevel::all);
        client.clear_error_channels(websocketpp::log::elevel::all);
        client.set_socket_init_handler(
            [&client, &origin](websocketpp::connection_hdl hdl, boost::asio::ip::tcp::socket &) {
                client.get_con_from_hdl(hdl)->append_header("Origin", origin);
            });
        auto transport = std::make_shared<Transport>(client, url, false);
        auto session = std::make_shared<autobahn::wamp_session>(io, false);
        transport->attach(std::static_pointer_cast<autobahn::wamp_transport_handler>(session));

        int events = 0;
        autobahn::wamp_subscription subscription;
        // After GOODBYE the host closes the WebSocket: the client waits for that.
        boost::asio::steady_timer closing(io);
        std::function<void(int)> awaitClose = [&](int left) {
            if (!transport->is_connected()) {
                Say("closed by the host");
                io.stop();
                return;
            }
            if (left == 0)
                Die("the host did not close the WebSocket after GOODBYE");
            closing.expires_after(std::chrono::milliseconds(20));
            closing.async_wait(
                [&, left](const boost::system::error_code &) { awaitClose(left - 1); });
        };
        // Unsubscribes once the events are in, then leaves and stops.
        auto finish = [&] {
            session->unsubscribe(subscription).then([&](boost::future<void> done) {
                done.get();
                Say("unsubscribed");
                session->leave().then([&](boost::future<std::string> reason) {
                    Say("left " + reason.get());
                    session->stop().then([&](boost::future<void> stopped) {
                        stopped.get();
                        io.post([&] { awaitClose(250); });
                    });
                });
            });
        };
        auto onEvent = [&](const autobahn::wamp_event &event) {
            Say("event " + event.argument<std::string>(0) + " " + event.argument<std::string>(1));
            if (++events == wanted)
                io.post(finish);
        };

        auto connected = transport->connect().then([&](boost::future<void> c) {
            c.get();
            Say("connected");
            session->start().then([&](boost::future<void> s) {
                s.get();
                session->join("realm1").then([&](boost::future<std::uint64_t> j) {
                    Say("joined " + std::to_string(j.get()));
                    session->call("demo/simple", std::make_tuple(std::string("a")))
                        .then([&](boost::future<autobahn::wamp_call_result> r) {
                            Say("result " + r.get().argument<std::string>(0));
                            session->subscribe("ovk.nfc", onEvent)
                                .then([&](boost::future<autobahn::wamp_subscription> sub) {
                                    subscription = sub.get();
                                    Say("ready");
                                });
                        });
                });
            });
        });
        io.run();
        return 0;
    } catch (const std::exception &e) {
        Die(e.what());
    }
}
