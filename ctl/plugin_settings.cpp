/*
 * Sets OVK_SETTINGS for this process, replacing a value inherited from outside.
 */
#include "ctl/plugin_settings.h"

#include <cstdlib>

namespace ovkctl {

void UsePluginSettings(const std::string &path) {
    setenv("OVK_SETTINGS", path.c_str(), 1);
}

} // namespace ovkctl
