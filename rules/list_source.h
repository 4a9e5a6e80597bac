// Where one of the host's lists (allowed origins, allowed users) came from, as the host
// names it in its messages and admin status and as ovkctl then phrases it.
#ifndef OVK_RULES_LIST_SOURCE_H
#define OVK_RULES_LIST_SOURCE_H

#include <string>

namespace ovk::rules {

// "\"AllowedOrigins\" in PATH": the list is that member of the settings file.
std::string SettingsListSource(const std::string &member, const std::string &path);
// "no \"AllowedOrigins\" in PATH": the file has no such member, so there is no list.
std::string NoSettingsListSource(const std::string &member, const std::string &path);

// A source as it reads after its list: "from --allow-user", "from \"AllowedUsers\" in
// PATH", "no \"AllowedUsers\" in PATH: the host's own alone".
std::string SourcePhrase(const std::string &source);

} // namespace ovk::rules

#endif
