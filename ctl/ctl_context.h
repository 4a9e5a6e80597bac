// What every ovkctl command shares: the global options and the exit status it sets.
#ifndef OVKCTL_CTL_CONTEXT_H
#define OVKCTL_CTL_CONTEXT_H

#include <string>

#include "ctl/exit_codes.h"

namespace ovkctl {

struct CtlContext {
    // --admin-socket, else the host's default (empty when there is none: no runtime dir).
    std::string adminSocket;
    // --settings, else OVK_SETTINGS, else the system-wide file.
    std::string settingsPath;
    // Set by the command that ran.
    int exitCode = kExitOk;
};

} // namespace ovkctl

#endif
