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
#include "host/admission/peer_user.h"

namespace ovkhost {

class MetricsSession;

// What the listener answers a request: 200 with the metrics, or why not.
AdminReply AnswerMetricsRequest(AdminFacts &facts, std::string_view method,
                                std::string_view target);

class MetricsServer {
public:
    MetricsServer(boost::asio::io_context &ioc, AdminFacts &facts);
    MetricsServer(const MetricsServer &) = delete;
    MetricsServer &operator=(const MetricsServer &) = delete;

    bool Listen(const boost::asio::ip::tcp::endpoint &endpoint, std::string &error);
    boost::asio::ip::tcp::endpoint LocalEndpoint() const;
    void Start();
    // Any thread: stops accepting and closes every connection.
    void Stop();

private:
    void Accept();
    void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

    boost::asio::io_context &m_ioc;
    AdminFacts &m_facts;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_retryTimer; // on m_strand
    PeerUserLookup m_peerUsers;             // on m_strand
    bool m_listening = false;
    bool m_stopped = false; // on m_strand
    std::mutex m_sessionsMutex;
    std::vector<std::weak_ptr<MetricsSession>> m_sessions;
};

} // namespace ovkhost

#endif
