#include "wamp/json_text.h"

#include <json/writer.h>

namespace ovk {

std::string JsonToText(const Json::Value &value) {
    // The compact writer's exact output (member order, escapes) is what peers and
    // tokens already carry, so it stays even though the library now marks it old.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
    writer.omitEndingLineFeed();
    return writer.write(value);
#pragma GCC diagnostic pop
}

} // namespace ovk
