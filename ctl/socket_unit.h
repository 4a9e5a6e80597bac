// What the service manager says of the units ovkhost runs under: where ovkhost.socket
// listens and whether the service behind it runs. Asked with "systemctl show", which
// gives the manager's own account after every drop-in: of the per-user manager for a
// user, of the system's for root (the units each would use).
#ifndef OVKCTL_SOCKET_UNIT_H
#define OVKCTL_SOCKET_UNIT_H

#include <optional>
#include <string>
#include <vector>

namespace ovkctl {

struct UnitState {
    bool loaded = false;     // LoadState=loaded
    std::string activeState; // ActiveState: active, inactive, failed, activating, ...
    std::string subState;    // SubState: listening, running, dead, ...
    // The unit's stream addresses (Listen=, "127.0.0.1:8080"), in the order listed.
    std::vector<std::string> streams;
    // --listen HOST:PORT of the service's ExecStart=, for a service that listens itself.
    std::optional<std::string> execListen;
};

struct ServiceUnits {
    bool userManager = true; // which manager was asked
    std::string error;       // why the manager could not be asked; the states are then empty
    UnitState socket;        // ovkhost.socket
    UnitState service;       // ovkhost.service
};

// The properties of one unit from the output of "systemctl show -p ..." (NAME=VALUE lines).
UnitState ParseUnitShow(const std::string &text);

// Asks the manager, waiting at most a few seconds.
ServiceUnits AskServiceUnits(bool userManager);

// "systemctl --user" or "systemctl", for the commands ovkctl suggests.
std::string SystemctlCommand(bool userManager);

} // namespace ovkctl

#endif
