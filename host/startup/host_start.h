// The host's start, as the parts it is made of, in the order they are made. First what
// can be had before the plug-in is loaded (the listeners, the access lists, the admin
// socket, the metrics listener), so that a bad port or admin path stops the start with
// nothing to undo; then the plug-in, its router and what serves them. Each part is made
// from references to the parts made before it, and goes before they do.
#ifndef OVKHOST_HOST_START_H
#define OVKHOST_HOST_START_H

namespace ovkhost {

struct HostOptions;

inline constexpr int kExitStartFailure = 1;
inline constexpr int kExitUsage = 2;

// Starts the host, serves until it is stopped, and stops it: 0, or the exit code of a
// start that failed (its reason logged).
int RunHost(const HostOptions &options);

} // namespace ovkhost

#endif
