// What the host tells and takes from the service manager when it runs as a socket-activated
// service: the listening socket it was handed, and its readiness, reloads and stop. Without
// a service manager (no LISTEN_FDS, no NOTIFY_SOCKET) each of these does nothing.
#ifndef OVKHOST_SERVICE_MANAGER_H
#define OVKHOST_SERVICE_MANAGER_H

#include <optional>
#include <string>

namespace ovkhost {

// The listening socket passed by the service manager, if one was. Exactly one TCP stream
// socket that listens is accepted; anything else sets error (and returns nothing).
std::optional<int> TakeListenSocket(std::string &error);

void NotifyReady(const std::string &status);
void NotifyReloading();
void NotifyStopping();

} // namespace ovkhost

#endif
