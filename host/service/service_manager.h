// What the host tells and takes from the service manager when it runs as a socket-activated
// service: the listening socket it was handed, and its readiness, reloads and stop. Without
// a service manager (no LISTEN_FDS, no NOTIFY_SOCKET) each of these does nothing.
#ifndef OVKHOST_SERVICE_MANAGER_H
#define OVKHOST_SERVICE_MANAGER_H

#include <string>
#include <vector>

namespace ovkhost {

// The listening sockets passed by the service manager, none when it passed none. Each must
// be a TCP stream socket that listens (a loopback pair, ListenStream= twice, is the usual
// case); anything else sets error (and returns nothing).
std::vector<int> TakeListenSockets(std::string &error);

void NotifyReady(const std::string &status);
void NotifyReloading();
void NotifyStopping();

} // namespace ovkhost

#endif
