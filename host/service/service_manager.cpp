#include "host/service/service_manager.h"

#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <system_error>

#include <systemd/sd-daemon.h>

#include "host/base/host_log.h"

namespace ovkhost {
namespace {

std::string ErrnoText(int negativeErrno) {
    return std::generic_category().message(-negativeErrno);
}

void Notify(const std::string &state) {
    // Keeps NOTIFY_SOCKET set: a reload notifies again later.
    int result = sd_notify(0, state.c_str());
    if (result < 0) {
        // Said once: the service manager goes on waiting either way.
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true))
            LogWarning("cannot notify the service manager: " + ErrnoText(result));
    }
}

} // namespace

std::vector<int> TakeListenSockets(std::string &error) {
    // Unsets LISTEN_FDS and the rest, so nothing the host starts takes the sockets for its own.
    int count = sd_listen_fds(1);
    if (count < 0) {
        error = "cannot take the sockets passed by the service manager: " + ErrnoText(count);
        return {};
    }
    std::vector<int> fds;
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
        int inet = sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0);
        if (inet < 0) {
            error = "cannot inspect the socket passed by the service manager: " + ErrnoText(inet);
            return {};
        }
        if (inet == 0) {
            error = "the socket passed by the service manager is not a listening TCP socket "
                    "(ListenStream= with an IP address and port is needed)";
            return {};
        }
        fds.push_back(fd);
    }
    return fds;
}

void NotifyReady(const std::string &status) {
    Notify("READY=1\nSTATUS=" + status);
}

void NotifyReloading() {
    // Newer service managers want the time the reload began, to tell it from an earlier one.
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t usec = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    Notify("RELOADING=1\nSTATUS=reloading the settings\nMONOTONIC_USEC=" + std::to_string(usec));
}

void NotifyStopping() {
    Notify("STOPPING=1\nSTATUS=stopping");
}

} // namespace ovkhost
