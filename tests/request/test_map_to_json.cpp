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
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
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

// Plain bytes are skipped eight at a time: an escape at any place within or across
// those words, and bytes from 0x80 up (which need none), must be seen exactly.
TEST(MapToJsonEscapes, EscapeAtEveryPlaceOfAWord) {
    for (char special : {'"', '\\', '\n', '\x01', '\x1f'}) {
        for (std::size_t at = 0; at < 24; ++at) {
            std::string value(24, 'a');
            value[at] = special;
            ovk::ParamMap map{{"k", value}};
            EXPECT_EQ(ReqRespHandler::MapToJson(map), "{\"k\":\"" + Escaped(value) + "\"}")
                << "byte " << int(static_cast<unsigned char>(special)) << " at " << at;
        }
    }
    std::string high;
    for (int c = 0x20; c <= 0xff; ++c)
        high += static_cast<char>(c);
    ovk::ParamMap map{{"k", high + high}};
    EXPECT_EQ(ReqRespHandler::MapToJson(map), "{\"k\":\"" + Escaped(high + high) + "\"}");
}

TEST(MapToJsonEscapes, KeysAreEscapedLikeValues) {
    ovk::ParamMap map{{"a\"b", "1"}, {"n\n", "x\\y"}};
    EXPECT_EQ(ReqRespHandler::MapToJson(map), R"({"a\"b":"1","n\n":"x\\y"})");
}

} // namespace
