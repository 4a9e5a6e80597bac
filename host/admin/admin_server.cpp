/*
 * Opens the admin interface's Unix socket and accepts connections on it. Opening goes through a
 * fixed order: check the directory, take the lock file, judge what already lies at the path, then
 * bind, set the mode and listen. AdminServer then keeps one accept pending at a time and starts a
 * session only after checking the peer's user and the connection limit. Accepting, retrying and
 * stopping all run on the socket's strand, which is what guards the stop flag and the session list
 * without a mutex here. The lock outlasts the server and goes with the AdminSocket.
 */
#include "host/admin/admin_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "host/admin/admin_session.h"
#include "host/base/host_limits.h"
#include "host/base/host_log.h"
#include "host/telemetry/admin_events.h"
#include "host/telemetry/refusal_log.h"
#include "rules/user_text.h"

namespace ovkhost {

namespace net = boost::asio;
using Protocol = net::local::stream_protocol;

namespace {

std::string Errno(int error) {
    return std::generic_category().message(error);
}

// "/run/x/a.sock" gives "/run/x", "/a.sock" gives "/" and "a.sock" gives ".". Without the case for
// slash 0 the second would give an empty string.
std::string ParentOf(const std::string &path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The directory must be the host's user's and closed to others: anyone who may write
// there could put a socket of their own in the host's place.
bool CheckDirectory(const std::string &dir, std::string &error) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = "cannot look at the admin socket's directory " + dir + ": " + Errno(errno);
            return false;
        }
        // Makes only the last component; a missing parent is an error. EEXIST passes because
        // another process may have made the directory since the first look, and the second stat
        // then lets the checks below judge what is really there.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot make the admin socket's directory " + dir + ": " + Errno(errno) +
                    "; make it, or give --admin-socket a path in a directory of this user";
            return false;
        }
        if (::stat(dir.c_str(), &st) != 0) {
            error = "cannot look at the admin socket's directory " + dir + ": " + Errno(errno);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "the admin socket's directory " + dir + " is not a directory";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        error = "the admin socket's directory " + dir + " belongs to " +
                ovk::rules::DescribeUser(st.st_uid) +
                ", not to the user this host runs as; give --admin-socket a path in a directory "
                "of this user";
        return false;
    }
    // Only the write bits for group and others count: 0755 passes, 0775 does not.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = "the admin socket's directory " + dir +
                " is writable by other users; make it 0700 (chmod 700 " + dir +
                ") or give --admin-socket another path";
        return false;
    }
    return true;
}

// Decides how OpenLocked goes on: None and Stale lead to a bind, Stale after an unlink, while Live
// ends as Taken and Other as Failed with the file left alone.
enum class Existing { None, Stale, Live, Other };

// What is at path now: a socket that answers belongs to a running host.
Existing LookAt(const std::string &path, std::string &why) {
    struct stat st {};
    // lstat judges a symbolic link itself, so a link counts as Other even when it leads to a
    // socket.
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? Existing::None : (why = Errno(errno), Existing::Other);
    if (!S_ISSOCK(st.st_mode)) {
        why = "it is there and not a socket";
        return Existing::Other;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = Errno(errno);
        return Existing::Other;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy writes no terminator. The zeroed address and the one byte held back provide it.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    // Saved before close, which may set errno itself.
    int error = errno;
    ::close(fd);
    if (rc == 0)
        return Existing::Live;
    // ECONNREFUSED means a socket file with no listener behind it. ENOENT means the file went away
    // after the lstat; the caller's unlink accepts that too.
    if (error == ECONNREFUSED || error == ENOENT)
        return Existing::Stale;
    why = Errno(error);
    return Existing::Other;
}

} // namespace

// Opens nothing yet. The acceptor is built on the strand, so the strand must stay declared before
// it in the class.
AdminSocket::AdminSocket(net::io_context &ioc)
    : m_ioc(ioc), m_strand(net::make_strand(ioc)), m_acceptor(m_strand) {}

// The file goes while the lock is still held. The other way round, a starting host could replace
// the socket between the lstat and the unlink in RemoveSocketFile and lose its new one.
AdminSocket::~AdminSocket() {
    RemoveSocketFile();
    ReleaseLock();
}

// Closing the descriptor drops the flock. Setting it to -1 makes a second call do nothing.
void AdminSocket::ReleaseLock() {
    if (m_lockFd >= 0)
        ::close(m_lockFd);
    m_lockFd = -1;
}

// Wraps OpenLocked so that none of its many early returns has to release the lock. After Listening
// the lock stays held until the destructor.
AdminSocket::OpenResult AdminSocket::Open(const std::string &path, std::string &message) {
    OpenResult result = OpenLocked(path, message);
    if (result != OpenResult::Listening)
        ReleaseLock();
    return result;
}

AdminSocket::OpenResult AdminSocket::OpenLocked(const std::string &path, std::string &message) {
    // One byte is kept for the terminator: with Linux's 108-byte sun_path the longest path is 107
    // bytes.
    if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        message = "the admin socket path must be 1 to " +
                  std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes long: " + path;
        return OpenResult::Failed;
    }
    if (!CheckDirectory(ParentOf(path), message))
        return OpenResult::Failed;
    // Held while this host serves the path: two hosts starting together on one stale socket
    // would otherwise both find it stale, and the later would unlink the other's new one.
    // The file stays: removed, a host still waiting on the old one and a host making a new
    // one could each hold a lock on the same path.
    std::string lockPath = path + ".lock";
    // O_CLOEXEC keeps a program started by this host from inheriting the descriptor, which would
    // hold the lock after this host closed its own. O_NOFOLLOW makes the open fail on a symbolic
    // link.
    m_lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lockFd < 0) {
        message = "cannot open the admin socket's lock file " + lockPath + ": " + Errno(errno) +
                  "; remove it or give --admin-socket another path";
        return OpenResult::Failed;
    }
    // LOCK_NB returns at once instead of waiting for the other host to end; EWOULDBLOCK is the
    // answer when the lock is held elsewhere.
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            message = "another host serves the admin interface at " + path +
                      "; this one has none (give it --admin-socket another path)";
            return OpenResult::Taken;
        }
        message = "cannot lock the admin socket's lock file " + lockPath + ": " + Errno(errno);
        return OpenResult::Failed;
    }
    std::string why;
    // Holding the lock does not prove the path free: a program that never took the lock may be
    // listening there, or a file of another kind may be in the way.
    switch (LookAt(path, why)) {
    case Existing::Live:
        message = "another host serves the admin interface at " + path +
                  "; this one has none (give it --admin-socket another path)";
        return OpenResult::Taken;
    case Existing::Other:
        message = "cannot use " + path + " for the admin socket: " + why +
                  "; remove it or give --admin-socket another path";
        return OpenResult::Failed;
    // bind fails on a path that exists, so the old file has to go first.
    case Existing::Stale:
        // Left by a host that did not stop in order: nothing answers there.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            message = "cannot remove the stale admin socket " + path + ": " + Errno(errno);
            return OpenResult::Failed;
        }
        break;
    case Existing::None:
        break;
    }
    // From here each step runs only while ec is clear, so the first failure skips the rest and is
    // reported in one place below.
    boost::system::error_code ec;
    m_acceptor.open(Protocol(), ec);
    if (!ec) {
        // Made 0600 from the start: no moment in which another user could connect.
        mode_t previous = ::umask(0177);
        // The mask 0177 leaves 0600 of 0777. It applies to the whole process, so it is put back
        // straight after the bind, whether that succeeded or not.
        m_acceptor.bind(Protocol::endpoint(path), ec);
        ::umask(previous);
    }
    if (!ec && ::chmod(path.c_str(), 0600) != 0)
        ec.assign(errno, boost::system::generic_category());
    if (!ec)
        m_acceptor.listen(net::socket_base::max_listen_connections, ec);
    struct stat st {};
    if (!ec && ::stat(path.c_str(), &st) != 0)
        ec.assign(errno, boost::system::generic_category());
    if (ec) {
        message = "cannot listen on the admin socket " + path + ": " + ec.message();
        boost::system::error_code ignored;
        // Tells whether the bind had succeeded, so that only a file made by this call is unlinked
        // and one that blocked the bind is left. It must be asked before the close, after which
        // there is no endpoint to read.
        bool bound = m_acceptor.is_open() && m_acceptor.local_endpoint(ignored).path() == path;
        m_acceptor.close(ignored);
        if (bound)
            ::unlink(path.c_str());
        return OpenResult::Failed;
    }
    // Set only on success. The device and inode let RemoveSocketFile recognise this very file
    // later.
    m_path = path;
    m_device = st.st_dev;
    m_inode = st.st_ino;
    m_listening = true;
    return OpenResult::Listening;
}

AdminServer::AdminServer(AdminSocket &socket, AdminParts &parts)
    : m_ioc(socket.Context()), m_socket(socket), m_parts(parts), m_retryTimer(socket.Strand()) {}

// Posted so that the first Accept already runs on the strand. The handlers hold a plain this, so
// the server must outlive those still pending.
void AdminServer::Start() {
    if (m_socket.Listening())
        net::post(m_socket.Strand(), [this] { Accept(); });
}

void AdminServer::Accept() {
    if (m_stopped)
        return;
    // Each accepted socket gets a strand of its own, so sessions do not queue behind the accept
    // loop. OnAccept itself runs on the acceptor's strand.
    m_socket.Acceptor().async_accept(
        net::make_strand(m_ioc), boost::beast::bind_front_handler(&AdminServer::OnAccept, this));
}

void AdminServer::OnAccept(boost::system::error_code ec, Protocol::socket socket) {
    // An accept may have completed just before Stop closed the acceptor. Without the flag its
    // session would be added after StopAll and nobody would end it.
    if (m_stopped || ec == net::error::operation_aborted)
        return;
    if (ec) {
        LogWarning("accepting an admin connection failed: " + ec.message());
        // Waits before trying again, because an error such as running out of descriptors would
        // return at once and keep the loop spinning. Stop cancels the wait.
        m_retryTimer.expires_after(kAcceptRetry);
        m_retryTimer.async_wait([this](boost::system::error_code e) {
            if (!e)
                Accept();
        });
        return;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    // The kernel supplies these credentials, as they were when the peer connected; nothing the
    // peer sends goes into them.
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        LogWarning("admin connection refused: its user cannot be read: " + Errno(errno));
        boost::system::error_code ignored;
        socket.close(ignored);
        Accept();
        return;
    }
    // For a host running as uid 1000, peers 1000 and 0 pass and 1001 is refused.
    if (peer.uid != ::geteuid() && peer.uid != 0) {
        // Closed before a byte is read or written: the mode of the socket should have kept
        // this user out already.
        std::string why = "it belongs to " + ovk::rules::DescribeUser(peer.uid) + " (pid " +
                          std::to_string(peer.pid) + "), not to this host's user or root";
        LogRefusal(RefusalReason::User, "uid " + std::to_string(peer.uid), RefusalLogLevel::Warning,
                   "admin connection refused: " + why);
        NoteRefusal(RefusalReason::User, "admin socket", why);
        boost::system::error_code ignored;
        socket.close(ignored);
        Accept();
        return;
    }
    // The socket is moved only when Add calls the factory. The branch for an empty result relies
    // on that not having happened, since it still closes the socket.
    if (auto session = m_sessions.Add(
            [&] { return std::make_shared<AdminSession>(std::move(socket), m_parts); })) {
        session->Start();
    } else {
        LogRefusal(RefusalReason::Limits, "admin socket", RefusalLogLevel::Warning,
                   "admin connection refused: " + std::to_string(kMaxAdminConnections) +
                       " are open");
        NoteRefusal(RefusalReason::Limits, "admin socket",
                    std::to_string(kMaxAdminConnections) + " admin connections are open");
        boost::system::error_code ignored;
        socket.close(ignored);
    }
    Accept();
}

// Returns before the work is done: the io_context must keep running for it to happen. A second
// call finds the flag set and does nothing. The lock stays held until the AdminSocket is
// destroyed.
void AdminServer::Stop() {
    net::post(m_socket.Strand(), [this] {
        if (m_stopped)
            return;
        m_stopped = true;
        boost::system::error_code ignored;
        m_socket.Acceptor().close(ignored);
        m_retryTimer.cancel();
        m_sessions.StopAll();
        m_socket.RemoveSocketFile();
    });
}

void AdminSocket::RemoveSocketFile() {
    // Runs once: after Stop has removed the file, the call from the destructor ends here.
    if (!m_listening)
        return;
    m_listening = false;
    struct stat st {};
    if (::lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_device && st.st_ino == m_inode)
        ::unlink(m_path.c_str());
}

} // namespace ovkhost
