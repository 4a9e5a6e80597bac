// The host's members of the settings file it shares with the plug-in.
#ifndef OVKHOST_HOST_SETTINGS_H
#define OVKHOST_HOST_SETTINGS_H

#include <optional>
#include <string>
#include <vector>

namespace ovkhost {

struct SettingsStrings {
    // The member, when the file has one.
    std::optional<std::vector<std::string>> values;
    // Set when the file exists but cannot be used; the host refuses to start then, since
    // guessing at a security list is worse than stopping.
    std::string error;
    bool fileFound = false;
    // Why the file could not be opened, when it could not.
    std::string openError;
};

// Reads the member (an array of strings) from the settings file at path; itemsName says
// in an error what the array holds. A missing file is no error.
SettingsStrings ReadSettingsStrings(const std::string &path, const std::string &member,
                                    const std::string &itemsName);

// The settings file the plug-in and the host share.
std::string SettingsPath();

} // namespace ovkhost

#endif
