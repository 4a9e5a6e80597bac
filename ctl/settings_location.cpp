/*
 * Tries the possible sources one after another and returns the first non-empty path, with an empty
 * string from a helper meaning "try the next"; only the user's own file is checked for existence
 * here.
 */
#include "ctl/settings_location.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include <json/value.h>

#include "ctl/admin_client.h"
#include "rules/json_object.h"
#include "rules/settings_file.h"

namespace ovkctl {
namespace {

std::string HostSettingsFile(const std::string &adminSocket) {
    AdminError error;
    auto answer = AdminRequest(adminSocket, "GET", "/status", {}, error, std::chrono::seconds(2));
    if (!answer || answer->status != 200)
        return {};
    auto root = ovk::rules::ParseJsonObject(answer->body);
    // The type is tested first because jsoncpp does not accept a lookup by key on a value that is
    // neither an object nor null.
    if (!root || !(*root)["host"].isObject())
        return {};
    const Json::Value &file = (*root)["host"]["settingsFile"];
    return file.isString() ? file.asString() : std::string();
}

std::string UserSettingsFile() {
    std::string base;
    // A relative value counts as unset: XDG_CONFIG_HOME=conf is passed over and HOME tried, since
    // the result would otherwise depend on the current directory.
    if (const char *config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        base = config;
    else if (const char *home = std::getenv("HOME"); home && home[0] == '/')
        base = std::string(home) + "/.config";
    else
        return {};
    std::string path = base + "/quorvan/ovk/settings.json";
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? path : std::string();
}

} // namespace

std::string LocateSettings(const std::string &given, const std::string &adminSocket) {
    if (!given.empty())
        return given;
    if (const char *env = std::getenv("OVK_SETTINGS"); env && *env)
        return env;
    if (!adminSocket.empty())
        if (auto path = HostSettingsFile(adminSocket); !path.empty())
            return path;
    if (auto path = UserSettingsFile(); !path.empty())
        return path;
    return ovk::rules::SettingsPath();
}

} // namespace ovkctl
