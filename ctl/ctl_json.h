// ovkctl's JSON: the host's admin answers read as objects, and what ovkctl prints.
#ifndef OVKCTL_CTL_JSON_H
#define OVKCTL_CTL_JSON_H

#include <json/value.h>

#include <optional>
#include <string>
#include <string_view>

namespace ovkctl {

// The object text holds; nothing for anything else (not JSON, not an object, nested past
// the reader's limit), with the reader's complaint in why when asked for and there is one.
std::optional<Json::Value> ParseJsonObject(std::string_view text, std::string *why = nullptr);

std::string CompactJson(const Json::Value &value);  // one line, no line feed
std::string IndentedJson(const Json::Value &value); // two spaces a level, no last line feed

} // namespace ovkctl

#endif
