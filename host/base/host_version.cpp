#include "host/base/host_version.h"

namespace ovkhost {

// Set by the build from the project's version.
const char *HostVersion() {
    return OVKHOST_VERSION;
}

} // namespace ovkhost
