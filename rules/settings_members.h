// The members of the settings file that more than one program reads: the plug-in's (its
// readers are in platform/settings.h), which ovkctl checks and the host shows, and the
// host's lists of who may use it, which ovkctl edits and checks.
#ifndef OVK_RULES_SETTINGS_MEMBERS_H
#define OVK_RULES_SETTINGS_MEMBERS_H

#include "platform/settings.h"

namespace ovk::rules {

using platform::kAccessTokenPasswordSetting;
using platform::kFileLocaleSetting;
using platform::kInstallDirSetting;
using platform::kLogLevelSetting;

// The origins whose pages the host serves, and the users besides its own: arrays of
// strings.
inline constexpr const char *kAllowedOriginsSetting = "AllowedOrigins";
inline constexpr const char *kAllowedUsersSetting = "AllowedUsers";

} // namespace ovk::rules

#endif
