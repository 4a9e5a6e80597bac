// Compact JsonCpp text without an ending line feed.
#ifndef OVK_WAMP_JSON_TEXT_H
#define OVK_WAMP_JSON_TEXT_H

#include <json/value.h>

#include <string>

namespace ovk {

// Object members in ascending byte order of their names, no blanks, no line feed.
std::string JsonToText(const Json::Value &value);

} // namespace ovk

#endif
