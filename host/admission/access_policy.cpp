#include "host/admission/access_policy.h"

#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include "host/base/options.h"
#include "rules/list_source.h"
#include "rules/origin_syntax.h"
#include "rules/settings_file.h"
#include "rules/settings_members.h"
#include "rules/user_text.h"

namespace ovkhost {
namespace {

using ovk::rules::SettingsFile;
using ovk::rules::SettingsStrings;

// A list given on the command line (option, repeatable), else the settings member (an
// array of strings), else none; source names where it came from for later messages. False,
// with error set, when the settings file cannot be used. settings() reads the file, once
// for both lists, so they come from the same version of it.
template <typename Settings>
bool ListFromOptionOrSettings(const std::vector<std::string> &given, const char *option,
                              const char *member, const char *itemsName, bool mustRead,
                              Settings &&settingsFile, std::vector<std::string> &list,
                              std::string &source, std::string &error) {
    list = given;
    source = option;
    if (!list.empty())
        return true;
    const SettingsFile &file = settingsFile();
    const std::string &path = file.path;
    SettingsStrings settings = ovk::rules::MemberStrings(file, member, itemsName);
    if (!settings.error.empty()) {
        error = settings.error;
        return false;
    }
    if (mustRead && !settings.fileFound) {
        error = "the settings file " + path + " cannot be read: " + settings.openError;
        return false;
    }
    // Said as it is: a file without the member gives no list, only the host's own.
    if (settings.values) {
        list = std::move(*settings.values);
        source = ovk::rules::SettingsListSource(member, path);
    } else {
        source = ovk::rules::NoSettingsListSource(member, path);
        if (!settings.fileFound)
            source += " (" + settings.openError + ")";
    }
    return true;
}

template <typename T, typename Text> std::string Joined(const std::vector<T> &items, Text text) {
    std::string list;
    for (const T &item : items)
        list += (list.empty() ? "" : ", ") + text(item);
    return list;
}

} // namespace

std::shared_ptr<const AccessPolicy> LoadAccessPolicy(const HostOptions &options,
                                                     const ListenFrame &frame, bool mustRead,
                                                     std::string &error) {
    std::optional<SettingsFile> file;
    auto settingsFile = [&file]() -> const SettingsFile & {
        if (!file)
            file = ovk::rules::ReadSettingsFile(ovk::rules::SettingsPath());
        return *file;
    };
    std::vector<std::string> origins;
    std::string originSource;
    if (!ListFromOptionOrSettings(options.allowedOrigins, "--allow-origin",
                                  ovk::rules::kAllowedOriginsSetting, "origins", mustRead,
                                  settingsFile, origins, originSource, error))
        return nullptr;
    for (const std::string &origin : origins) {
        std::string why;
        if (!ovk::rules::IsValidOriginText(origin, why)) {
            error = "the origin '" + origin + "' from " + originSource + " is not usable: " + why;
            return nullptr;
        }
    }

    std::vector<std::string> userTexts;
    std::string userSource;
    if (!ListFromOptionOrSettings(options.allowedUsers, "--allow-user",
                                  ovk::rules::kAllowedUsersSetting, "user names", mustRead,
                                  settingsFile, userTexts, userSource, error))
        return nullptr;
    std::vector<uid_t> allowedUids;
    for (const std::string &text : userTexts) {
        uid_t uid = 0;
        std::string why;
        if (!ovk::rules::ResolveUser(text, uid, why)) {
            error = "the user '" + text + "' from " + userSource + " is not usable: " + why;
            return nullptr;
        }
        allowedUids.push_back(uid);
    }

    // Behind a name other than our own, a page could pass as local (DNS rebinding); a
    // remote listener has names of its own, so the check applies to loopback only.
    // Peers on other machines have no socket here to tell their user by.
    return std::make_shared<const AccessPolicy>(AccessPolicy{
        OriginPolicy(std::move(origins), frame.listenHost, frame.port, frame.loopback, frame.hold),
        UserPolicy(::geteuid(), allowedUids, !frame.loopback), std::move(originSource),
        std::move(userSource)});
}

std::vector<std::string> UnheldOriginWarnings(const AccessPolicy &policy, const ListenFrame &frame,
                                              const AccessPolicy *before) {
    std::vector<std::string> warnings;
    // "*" has a warning of its own, and names no address.
    if (policy.origins.AllowsEveryOrigin())
        return warnings;
    for (const UnheldOrigin &unheld : OriginsNotHeld(frame.hold, frame.port)) {
        if (!policy.origins.AllowsOrigin(unheld.origin))
            continue;
        if (before && before->origins.AllowsOrigin(unheld.origin) &&
            !before->origins.AllowsEveryOrigin())
            continue;
        warnings.push_back("the allowed origin " + unheld.origin + " (from " + policy.originSource +
                           ") names " + unheld.address +
                           ", which this host does not listen on: a program of another user "
                           "listening there can serve pages under that origin");
    }
    return warnings;
}

std::string OriginList(const OriginPolicy &policy) {
    return Joined(policy.Origins(), [](const std::string &origin) { return origin; });
}

std::string UserList(const UserPolicy &policy) {
    return Joined(policy.Uids(), [](uid_t uid) { return ovk::rules::DescribeUser(uid); });
}

std::string DescribeReload(const AccessPolicy &before, const AccessPolicy &after,
                           const HostOptions &options) {
    auto part = [](const char *what, const std::string &old, const std::string &now, bool fixed,
                   const char *option) {
        if (fixed)
            return std::string(what) + " unchanged (" + option +
                   " on the command line wins over the file)";
        if (old == now)
            return std::string(what) + " unchanged";
        return std::string(what) + " now " + now;
    };
    return part("allowed origins", OriginList(before.origins), OriginList(after.origins),
                !options.allowedOrigins.empty(), "--allow-origin") +
           "; " +
           part("allowed users", UserList(before.users), UserList(after.users),
                !options.allowedUsers.empty(), "--allow-user");
}

} // namespace ovkhost
