#include "ctl/host_user.h"

#include "ctl/admin_client.h"

namespace ovkctl {

std::optional<HostUser> RunningHostUser(const std::string &adminSocket,
                                        std::chrono::seconds timeout) {
    AdminError error;
    auto answer = AdminRequest(adminSocket, "GET", "/status", "", error, timeout);
    // Whoever listens at the path could name any pid in its answer: only the kernel's
    // account of the peer says who it is.
    if (!answer || answer->status != 200 || !answer->peer)
        return std::nullopt;
    return HostUser{answer->peer->pid, answer->peer->uid, answer->peer->gid};
}

} // namespace ovkctl
