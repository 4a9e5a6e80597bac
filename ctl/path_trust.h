// Whether a file ovkctl is about to trust (the settings file naming the engine, the engine's
// directory, its library) could have been put there or changed by someone else: each
// directory on the way to it and the file itself, links followed, must belong to root or to
// the given user and be writable by no one else.
#ifndef OVKCTL_PATH_TRUST_H
#define OVKCTL_PATH_TRUST_H

#include <sys/types.h>

#include <optional>
#include <string>

namespace ovkctl {

struct TrustProblem {
    std::string path;    // the file or directory at fault
    std::string finding; // what is wrong with it, naming it
    std::string action;  // the chmod or chown to run
};

// The first fault on the way to path, or nothing when no one but root and user can change
// what it leads to. A directory of root's with the sticky bit (such as /tmp) is accepted on
// the way, not as the end: others cannot move or remove what they do not own there. With
// user 0 (root, the host's user unknown), a file of another user's is never advised to be
// given to root.
std::optional<TrustProblem> UntrustedPath(const std::string &path, uid_t user);

} // namespace ovkctl

#endif
