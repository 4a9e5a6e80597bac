// The user the running host runs as, for what ovkctl does on its behalf as root: the engine
// probe runs with that user's rights, and the token store is that user's.
#ifndef OVKCTL_HOST_USER_H
#define OVKCTL_HOST_USER_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace ovkctl {

struct HostUser {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The user of the host answering GET /status on adminSocket, taken from the connection's
// peer credentials (whatever the answer says of itself); nothing when no host answers.
std::optional<HostUser> RunningHostUser(const std::string &adminSocket,
                                        std::chrono::seconds timeout = std::chrono::seconds(5));

} // namespace ovkctl

#endif
