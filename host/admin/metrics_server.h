// The opt-in metrics listener (--metrics-listen): GET /metrics on a loopback TCP address,
// for a Prometheus server to scrape, and nothing else: any other target is answered 404,
// any other method 405. Its connections pass the same user check as the main port's. A
// scrape is not use of the host: it does not keep a socket-activated host from stopping
// for being idle.
#ifndef OVKHOST_METRICS_SERVER_H
#define OVKHOST_METRICS_SERVER_H

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "host/admin/admin_routes.h"
#include "host/admin/session_list.h"
#include "host/admission/peer_user.h"
#include "host/base/host_limits.h"

namespace ovkhost {

class MetricsSession;

// What the listener answers a request: 200 with the metrics, or why not.
AdminReply AnswerMetricsRequest(AdminParts &parts, std::string_view method,
                                std::string_view target);

// The listening socket, bound before the plug-in is loaded, so that an address that cannot
// be had stops the start with nothing to undo. MetricsServer serves it.
class MetricsListener {
public:
    using Executor = boost::asio::strand<boost::asio::io_context::executor_type>;

    explicit MetricsListener(boost::asio::io_context &ioc);
    MetricsListener(const MetricsListener &) = delete;
    MetricsListener &operator=(const MetricsListener &) = delete;

    bool Listen(const boost::asio::ip::tcp::endpoint &endpoint, std::string &error);
    bool Listening() const { return m_listening; }
    boost::asio::ip::tcp::endpoint LocalEndpoint() const;

    // For the server.
    boost::asio::io_context &Context() const { return m_ioc; }
    const Executor &Strand() const { return m_strand; }
    boost::asio::ip::tcp::acceptor &Acceptor() { return m_acceptor; }

private:
    boost::asio::io_context &m_ioc;
    Executor m_strand;
    boost::asio::ip::tcp::acceptor m_acceptor; // on m_strand
    bool m_listening = false;
};

class MetricsServer {
public:
    // listener and parts outlive the server.
    MetricsServer(MetricsListener &listener, AdminParts &parts);
    MetricsServer(const MetricsServer &) = delete;
    MetricsServer &operator=(const MetricsServer &) = delete;

    // Nothing when the listener does not listen.
    void Start();
    // Any thread: stops accepting and closes every connection.
    void Stop();

private:
    void Accept();
    void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

    boost::asio::io_context &m_ioc;
    MetricsListener &m_listener;
    AdminParts &m_parts;
    boost::asio::steady_timer m_retryTimer; // on the listener's strand
    PeerUserLookup m_peerUsers;             // on the listener's strand
    bool m_stopped = false;                 // on the listener's strand
    SessionList<MetricsSession> m_sessions{kMaxMetricsConnections};
};

} // namespace ovkhost

#endif
