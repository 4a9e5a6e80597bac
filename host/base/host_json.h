// JSON in and out for the admin interface and ovkctl: one object read from a text, and a
// value written on one line or indented for people.
#ifndef OVKHOST_HOST_JSON_H
#define OVKHOST_HOST_JSON_H

#include <json/value.h>

#include <optional>
#include <string>
#include <string_view>

namespace ovkhost {

// The object text holds; nothing for anything else (not JSON, not an object, nested past
// the reader's limit), with the reader's complaint in why when asked for and there is one.
std::optional<Json::Value> ParseJsonObject(std::string_view text, std::string *why = nullptr);

std::string CompactJson(const Json::Value &value);  // one line, no line feed
std::string IndentedJson(const Json::Value &value); // two spaces a level, no last line feed

} // namespace ovkhost

#endif
