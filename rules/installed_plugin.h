// Where the package installs the plug-in: what ovkhost loads without --plugin, and what
// ovkctl examines when no running host names its own.
#ifndef OVK_RULES_INSTALLED_PLUGIN_H
#define OVK_RULES_INSTALLED_PLUGIN_H

namespace ovk::rules {

const char *InstalledPluginPath();

} // namespace ovk::rules

#endif
