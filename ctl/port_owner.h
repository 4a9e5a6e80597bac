// Who listens on a TCP port of this machine: the sockets in /proc/net/tcp and tcp6, and the
// processes holding them, found by the socket's inode among /proc/*/fd.
#ifndef OVKCTL_PORT_OWNER_H
#define OVKCTL_PORT_OWNER_H

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ovkctl {

struct PortHolder {
    pid_t pid = 0;
    std::string program; // its command name (/proc/PID/comm)
};

struct PortListener {
    std::string address; // as listened on, 127.0.0.1:8080 or [::]:8080
    uid_t uid = 0;       // the socket's owner
    // The processes that hold it, as far as this user may look; none for another user's
    // socket without the right to see their descriptors.
    std::vector<PortHolder> holders;
};

// The listening sockets that keep host:port from being listened on: the same address, or
// an unspecified one (0.0.0.0, ::) on either side. host is an IP address or "localhost".
std::vector<PortListener> ListenersOn(const std::string &host, std::uint16_t port);

} // namespace ovkctl

#endif
