// The machine-wide configuration: the registry key on Windows, the settings file that
// stands in for it on Linux. Every reader opens the key or parses the file afresh, so a
// change takes effect exactly at the next point that reads it.
#ifndef OVK_PLATFORM_SETTINGS_H
#define OVK_PLATFORM_SETTINGS_H

#include <cstdint>
#include <optional>
#include <string>

namespace ovk::platform {

// The system-wide settings file of the Linux build.
inline constexpr const char *kSystemSettingsPath = "/etc/quorvan/ovk/settings.json";

// OVK_SETTINGS, else kSystemSettingsPath; on Windows the key's full name.
std::string SettingsPath();

// The names of the plug-in's settings: members of the file, values of the key.
inline constexpr const char *kFileLocaleSetting = "FILELOCALE";
inline constexpr const char *kLogLevelSetting = "OvkPluginLogLevel";
inline constexpr const char *kAccessTokenPasswordSetting = "AccessTokenPassword";
inline constexpr const char *kInstallDirSetting = "InstallDir";

// "FILELOCALE": a string of at most kMaxFileLocaleChars wide (UTF-16) characters;
// anything else, or an unreadable file, is a missing value.
inline constexpr std::size_t kMaxFileLocaleChars = 127;
std::optional<std::string> ReadFileLocale();

// "OvkPluginLogLevel": a JSON integer within the signed 32-bit range.
std::optional<int32_t> ReadLogLevelSetting();

// "AccessTokenPassword" (string). When the file or the member is absent, the service
// manager's credential kAccessTokenPasswordCredential (in $CREDENTIALS_DIRECTORY, one line)
// when there is one, else kDefaultAccessTokenPassword. A file that cannot be parsed, a
// member that is not a string, or a credential that is empty or cannot be read gives
// nothing: a mistyped password must not fall back to the well-known default.
// compat: the well-known default callers were given; installs should set their own
inline constexpr const char *kDefaultAccessTokenPassword = "mosbyrek";
inline constexpr const char *kAccessTokenPasswordCredential = "ovk-access-token-password";
std::optional<std::string> ReadAccessTokenPassword();

// "InstallDir" (string), default kDefaultInstallDir; always ends with a separator.
#ifdef _WIN32
inline constexpr const char *kDefaultInstallDir =
    "C:\\Program Files\\Quorvan Corporation\\Quorvan(R) Keystead\\";
#else
inline constexpr const char *kDefaultInstallDir = "/var/lib/quorvan/keystead/";
#endif
std::string ReadInstallDirSetting();

} // namespace ovk::platform

#endif
