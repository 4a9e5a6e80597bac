// JSON in and out for the admin interface and ovkctl: one object read from a text, and a
// value written on one line or indented for people.
#ifndef OVK_RULES_JSON_OBJECT_H
#define OVK_RULES_JSON_OBJECT_H

#include <json/value.h>

#include <optional>
#include <string>
#include <string_view>

namespace ovk::rules {

// The object text holds; nothing for anything else (not JSON, not an object, nested past
// the reader's limit), with the reader's complaint in why when asked for and there is one.
std::optional<Json::Value> ParseJsonObject(std::string_view text, std::string *why = nullptr);

std::string CompactJson(const Json::Value &value);  // one line, no line feed
std::string IndentedJson(const Json::Value &value); // two spaces a level, no last line feed

} // namespace ovk::rules

#endif
