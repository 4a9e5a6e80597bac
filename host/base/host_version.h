// The host's version, the project's: what --version, the status and the build-info
// metric say.
#ifndef OVKHOST_HOST_VERSION_H
#define OVKHOST_HOST_VERSION_H

namespace ovkhost {

const char *HostVersion();

} // namespace ovkhost

#endif
