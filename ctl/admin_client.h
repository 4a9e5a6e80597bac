// ovkctl's side of the admin socket: HTTP/1.1 over the host's Unix socket.
#ifndef OVKCTL_ADMIN_CLIENT_H
#define OVKCTL_ADMIN_CLIENT_H

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace ovkctl {

struct AdminAnswer {
    unsigned status = 0;
    std::string contentType;
    std::string body;
    // Who answered, as the kernel tells it (SO_PEERCRED of the connection), not as the
    // answer claims; nothing when the kernel gave no credentials.
    struct Peer {
        pid_t pid = 0;
        uid_t uid = 0;
        gid_t gid = 0;
    };
    std::optional<Peer> peer;
};

struct AdminError {
    // True when nothing could be reached at the path (no host, or none of ours): the
    // command exits kExitNoHost then.
    bool unreachable = false;
    // True when nothing listens at the path (it does not exist, or no one accepts there):
    // no host is running. False for every other failure (no path, no permission, not a
    // socket), where a host may be running all the same.
    bool notRunning = false;
    std::string message; // for the user, naming the path
};

inline constexpr std::chrono::seconds kAdminTimeout{10};

// One request ("GET", "POST"), its whole answer read. Nothing, with error set, when the
// socket cannot be reached or the exchange breaks off or takes longer than timeout.
std::optional<AdminAnswer> AdminRequest(const std::string &socketPath, std::string_view method,
                                        std::string_view target, std::string_view body,
                                        AdminError &error,
                                        std::chrono::seconds timeout = kAdminTimeout);

// GET target and hand each line of the streamed answer (without its newline) to onLine
// until it returns false, the host ends the stream, or the exchange fails. The status of
// the answer goes to status; a non-200 answer's body is handed over as one line.
// False, with error set, when the stream could not be had or broke off.
bool AdminFollow(const std::string &socketPath, std::string_view target,
                 const std::function<bool(std::string_view line)> &onLine, unsigned &status,
                 AdminError &error);

} // namespace ovkctl

#endif
