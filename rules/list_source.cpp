#include "rules/list_source.h"

namespace ovk::rules {
namespace {

constexpr const char *kNoListPrefix = "no ";

} // namespace

std::string SettingsListSource(const std::string &member, const std::string &path) {
    return "\"" + member + "\" in " + path;
}

std::string NoSettingsListSource(const std::string &member, const std::string &path) {
    return kNoListPrefix + SettingsListSource(member, path);
}

std::string SourcePhrase(const std::string &source) {
    if (source.rfind(kNoListPrefix, 0) == 0)
        return source + ": the host's own alone";
    return "from " + source;
}

} // namespace ovk::rules
