#include "rules/settings_file.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <json/json.h>

namespace ovk::rules {

SettingsFile ReadSettingsFile(const std::string &path) {
    SettingsFile file;
    file.path = path;
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        file.openError =
            errno != 0 ? std::generic_category().message(errno) : "it cannot be opened";
        return file;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ParseSettingsText(path, text.str());
}

SettingsFile ParseSettingsText(const std::string &path, const std::string &text) {
    SettingsFile file;
    file.path = path;
    file.fileFound = true;
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    std::istringstream stream(text);
    bool parsed = false;
    try {
        parsed = Json::parseFromStream(builder, stream, &root, &errors);
    } catch (const std::exception &e) {
        errors = e.what();
    }
    if (!parsed) {
        file.error = "the settings file " + path + " is not valid JSON: " + errors;
        return file;
    }
    if (!root.isObject()) {
        file.error = "the settings file " + path + " does not hold a JSON object";
        return file;
    }
    file.root = std::move(root);
    return file;
}

SettingsStrings MemberStrings(const SettingsFile &file, const std::string &member,
                              const std::string &itemsName) {
    SettingsStrings result;
    result.fileFound = file.fileFound;
    result.openError = file.openError;
    result.error = file.error;
    if (!file.root || !file.root->isMember(member))
        return result;
    const Json::Value &list = (*file.root)[member];
    const std::string &path = file.path;
    if (!list.isArray()) {
        result.error = "\"" + member + "\" in " + path + " must be an array of " + itemsName;
        return result;
    }
    std::vector<std::string> values;
    for (const Json::Value &item : list) {
        if (!item.isString()) {
            result.error = "\"" + member + "\" in " + path + " holds a value that is not a string";
            return result;
        }
        values.push_back(item.asString());
    }
    result.values = std::move(values);
    return result;
}

SettingsStrings ReadSettingsStrings(const std::string &path, const std::string &member,
                                    const std::string &itemsName) {
    return MemberStrings(ReadSettingsFile(path), member, itemsName);
}

} // namespace ovk::rules
