#include "wamp/json_text.h"

#include <json/writer.h>

namespace ovk {

std::string JsonToText(const Json::Value &value) {
    // compat: the compact writer's exact text (member order, escapes) is what peers and
    // tokens carry, so it stays though the library marks it old
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
    writer.omitEndingLineFeed();
    return writer.write(value);
#pragma GCC diagnostic pop
}

} // namespace ovk
