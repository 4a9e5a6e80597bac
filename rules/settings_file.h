// The settings file the plug-in, the host and ovkctl share: where it is, and the file read
// as a whole with its list members, as the host reads them (it refuses to start on a file
// it cannot use) and ovkctl checks and edits them.
#ifndef OVK_RULES_SETTINGS_FILE_H
#define OVK_RULES_SETTINGS_FILE_H

#include "platform/settings.h"

#include <json/value.h>

#include <optional>
#include <string>
#include <vector>

namespace ovk::rules {

// OVK_SETTINGS, else the system-wide file.
using platform::SettingsPath;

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

// The settings file as read once, for taking several members from the same version.
struct SettingsFile {
    std::string path;
    std::optional<Json::Value> root; // the file's object, when it could be used
    std::string error;               // as in SettingsStrings
    bool fileFound = false;
    std::string openError;
};

SettingsFile ReadSettingsFile(const std::string &path);

// The text of the settings file at path, checked as ReadSettingsFile checks what it reads.
SettingsFile ParseSettingsText(const std::string &path, const std::string &text);

// The member (an array of strings) of a settings file read before; itemsName says in an
// error what the array holds. A missing file is no error.
SettingsStrings MemberStrings(const SettingsFile &file, const std::string &member,
                              const std::string &itemsName);

// Reads the file at path and takes the member from it.
SettingsStrings ReadSettingsStrings(const std::string &path, const std::string &member,
                                    const std::string &itemsName);

} // namespace ovk::rules

#endif
