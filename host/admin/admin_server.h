// The admin interface's Unix socket: a directory of the host's user (made 0700 when it
// is missing), the socket 0600 in it, and every peer checked to be that user or root.
// Another host serving the same path keeps it; this one then serves no admin interface.
// A lock file beside the socket (path + ".lock") keeps two starting hosts from both
// replacing one stale socket.
#ifndef OVKHOST_ADMIN_SERVER_H
#define OVKHOST_ADMIN_SERVER_H

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "host/admin/admin_routes.h"

namespace ovkhost {

class AdminSession;

class AdminServer {
public:
    AdminServer(boost::asio::io_context &ioc, AdminFacts &facts);
    AdminServer(const AdminServer &) = delete;
    AdminServer &operator=(const AdminServer &) = delete;
    ~AdminServer();

    enum class OpenResult {
        Listening,
        Taken,  // a live socket of another host is there: message is the warning
        Failed, // the path cannot be used: message is the error
    };
    OpenResult Open(const std::string &path, std::string &message);
    void Start();
    // Any thread: stops accepting, ends every session and removes the socket file.
    void Stop();

private:
    void Accept();
    void OnAccept(boost::system::error_code ec, boost::asio::local::stream_protocol::socket socket);
    OpenResult OpenLocked(const std::string &path, std::string &message);
    void ReleaseLock();
    void RemoveSocketFile();

    boost::asio::io_context &m_ioc;
    AdminFacts &m_facts;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::local::stream_protocol::acceptor m_acceptor;
    boost::asio::steady_timer m_retryTimer; // on m_strand
    std::string m_path;
    dev_t m_device = 0; // of the socket file this host made
    ino_t m_inode = 0;
    bool m_listening = false;
    int m_lockFd = -1;      // path + ".lock", locked while this host serves the path
    bool m_stopped = false; // on m_strand
    std::mutex m_sessionsMutex;
    std::vector<std::weak_ptr<AdminSession>> m_sessions;
};

} // namespace ovkhost

#endif
