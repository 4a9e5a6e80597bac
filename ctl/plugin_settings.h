// The plug-in's settings readers take the file from OVK_SETTINGS; ovkctl reads the file it
// was told to (--settings) through those same readers.
#ifndef OVKCTL_PLUGIN_SETTINGS_H
#define OVKCTL_PLUGIN_SETTINGS_H

#include <string>

namespace ovkctl {

// Makes path the file that the plug-in's readers (platform/settings.h) open. ovkctl runs
// on one thread, so changing its environment here races with nothing.
void UsePluginSettings(const std::string &path);

} // namespace ovkctl

#endif
