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
#include "host/admin/session_list.h"
#include "host/base/host_limits.h"

namespace ovkhost {

class AdminSession;

// The socket, opened before the plug-in is loaded, so that a path the user gave that
// cannot be used stops the start with nothing to undo. AdminServer serves it.
class AdminSocket {
public:
    using Protocol = boost::asio::local::stream_protocol;
    using Executor = boost::asio::strand<boost::asio::io_context::executor_type>;

    explicit AdminSocket(boost::asio::io_context &ioc);
    AdminSocket(const AdminSocket &) = delete;
    AdminSocket &operator=(const AdminSocket &) = delete;
    // Removes the socket file this host made and lets the lock go.
    ~AdminSocket();

    enum class OpenResult {
        Listening,
        Taken,  // a live socket of another host is there: message is the warning
        Failed, // the path cannot be used: message is the error
    };
    OpenResult Open(const std::string &path, std::string &message);
    bool Listening() const { return m_listening; }
    // The path served; empty when Open did not succeed.
    const std::string &Path() const { return m_path; }

    // For the server.
    boost::asio::io_context &Context() const { return m_ioc; }
    const Executor &Strand() const { return m_strand; }
    Protocol::acceptor &Acceptor() { return m_acceptor; }
    // Only the file this host made: a host started since may have replaced a socket it
    // found stale.
    void RemoveSocketFile();

private:
    OpenResult OpenLocked(const std::string &path, std::string &message);
    void ReleaseLock();

    boost::asio::io_context &m_ioc;
    Executor m_strand;
    Protocol::acceptor m_acceptor; // on m_strand
    std::string m_path;
    dev_t m_device = 0; // of the socket file this host made
    ino_t m_inode = 0;
    bool m_listening = false;
    int m_lockFd = -1; // path + ".lock", locked while this host serves the path
};

class AdminServer {
public:
    // socket and parts outlive the server.
    AdminServer(AdminSocket &socket, AdminParts &parts);
    AdminServer(const AdminServer &) = delete;
    AdminServer &operator=(const AdminServer &) = delete;

    // Nothing when the socket is not open.
    void Start();
    // Any thread: stops accepting, ends every session and removes the socket file.
    void Stop();

private:
    void Accept();
    void OnAccept(boost::system::error_code ec, AdminSocket::Protocol::socket socket);

    boost::asio::io_context &m_ioc;
    AdminSocket &m_socket;
    AdminParts &m_parts;
    boost::asio::steady_timer m_retryTimer; // on the socket's strand
    bool m_stopped = false;                 // on the socket's strand
    SessionList<AdminSession> m_sessions{kMaxAdminConnections};
};

} // namespace ovkhost

#endif
