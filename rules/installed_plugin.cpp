#include "rules/installed_plugin.h"

namespace ovk::rules {

// Set by the build from the install prefix.
const char *InstalledPluginPath() {
    return OVK_PLUGIN_INSTALL_PATH;
}

} // namespace ovk::rules
