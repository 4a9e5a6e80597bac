// MapToJson copies runs of plain bytes whole and escapes only what JSON demands; the
// escapes must land at the right place whatever the runs around them.
#include "request/req_resp_handler.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ovk::ReqRespHandler;

// Byte-at-a-time reference of the escaping rule.
std::string Escaped(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

TEST(MapToJsonEscapes, ValuesOfEveryShape) {
    const std::string cases[] = {
        "",
        "plain",
        "\"",
        "a\"b",
        "\"lead",
        "trail\\",
        "\\\\\"\"",
        std::string("nul\0in", 6),
        "tab\there\nline\rcr\bbs\ffeed",
        "\x01\x1f\x20\x7f",
        "caf\xc3\xa9 \xff bytes above 0x7f stay",
        std::string(300, 'Q') + "\"" + std::string(300, '=') + "\x02",
    };
    for (const std::string &value : cases) {
        ovk::ParamMap map{{"k", value}};
        EXPECT_EQ(ReqRespHandler::MapToJson(map), "{\"k\":\"" + Escaped(value) + "\"}")
            << "value of " << value.size() << " bytes";
    }
}

TEST(MapToJsonEscapes, KeysAreEscapedLikeValues) {
    ovk::ParamMap map{{"a\"b", "1"}, {"n\n", "x\\y"}};
    EXPECT_EQ(ReqRespHandler::MapToJson(map), R"({"a\"b":"1","n\n":"x\\y"})");
}

} // namespace
