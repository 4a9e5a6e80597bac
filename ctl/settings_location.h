// Which settings file ovkctl works on when --settings does not say. A per-user service
// reads its own copy (OVK_SETTINGS set by the unit), which an operator's shell does not
// know of: the running host is asked which file it reads, else the user's copy is taken
// when there is one, else the system-wide file.
#ifndef OVKCTL_SETTINGS_LOCATION_H
#define OVKCTL_SETTINGS_LOCATION_H

#include <string>

namespace ovkctl {

// given (--settings), else OVK_SETTINGS, else the "settingsFile" of the host answering on
// adminSocket, else $XDG_CONFIG_HOME/quorvan/ovk/settings.json (~/.config when unset) if it
// exists, else the system-wide file.
std::string LocateSettings(const std::string &given, const std::string &adminSocket);

} // namespace ovkctl

#endif
