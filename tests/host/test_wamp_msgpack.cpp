/*
 * Checks the conversion of WAMP messages between MessagePack and JSON text in both directions. The
 * cases are tables of input and expected output: Bytes writes MessagePack as hex, Nested and
 * NilList build the inputs that are too long to spell out, and Hex makes a mismatch readable.
 * Accepted messages go to JSON, back and to JSON again, while refused ones must give a reason that
 * holds the expected words. Size and nesting limits are tested at the last accepted value and at
 * the first refused one.
 */
#include "host/router/wamp_msgpack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host/base/host_limits.h"

namespace ovkhost {
namespace {

// "93 01 a1 61" as the bytes it names.
std::string Bytes(const std::string &hex) {
    // The digits must come in pairs, with blanks between pairs only; std::stoi throws on text that
    // does not start with a hex digit.
    std::string out;
    for (std::size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

std::string Hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that c >> 4 stays within 0 to 15; a negative char would
    // index before the digits.
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// n lists inside one another around a 1.
std::string Nested(std::size_t n) {
    // 0x91 is the head of a list with one element, so Nested(2) is 91 91 01, which reads [[1]] in
    // JSON.
    return std::string(n, '\x91') + '\x01';
}

// A list (array 32) of n nils: its JSON form "[null,...,null]" is 5n + 1 bytes.
std::string NilList(std::uint32_t n) {
    // The head is 0xdd and the count in four bytes, highest first. In JSON n nulls take 4n bytes,
    // the commas n - 1 and the brackets 2, which makes 5n + 1.
    std::string out = "\xdd";
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((n >> shift) & 0xff);
    return out + std::string(n, '\xc0');
}

struct Readable {
    const char *what;
    std::string msgpack;
    std::string json;
};

TEST(WampMsgpack, CarriesWhatWampCarriesIntoJsonAndBack) {
    const Readable cases[] = {
        {"a SUBSCRIBE", Bytes("94 20 07 80 a7 6f 76 6b 2e 6e 66 63"), R"([32,7,{},"ovk.nfc"])"},
        {"nil, booleans", Bytes("93 c0 c3 c2"), "[null,true,false]"},
        {"2^53 unsigned", Bytes("cf 00 20 00 00 00 00 00 00"), "9007199254740992"},
        {"-2^53", Bytes("d3 ff e0 00 00 00 00 00 00"), "-9007199254740992"},
        {"a positive int64", Bytes("d3 00 00 00 00 00 00 00 05"), "5"},
        {"negative fixint", Bytes("ff"), "-1"},
        {"float64 1.0 stays a float", Bytes("cb 3f f0 00 00 00 00 00 00"), "1.0"},
        {"float64 0.1 exactly", Bytes("cb 3f b9 99 99 99 99 99 9a"), "0.1"},
        {"float32", Bytes("ca 3f 00 00 00"), "0.5"},
        {"binary as NUL and Base64", Bytes("c4 03 01 02 03"), R"("\u0000AQID")"},
        {"empty binary", Bytes("c4 00"), R"("\u0000")"},
        {"a map in a list", Bytes("91 82 a1 61 91 01 a1 62 c0"), R"([{"a":[1],"b":null}])"},
        {"UTF-8 and escapes", Bytes("a5 c3 a9 22 5c 0a"), R"("é\"\\\n")"},
        {"a NUL inside a string", Bytes("a2 41 00"), R"("A\u0000")"},
        {"str8 and str16 forms", Bytes("92 d9 01 78 da 00 01 79"), R"(["x","y"])"},
        {"nesting at the limit", Nested(kMaxWampMsgpackNesting),
         std::string(kMaxWampMsgpackNesting, '[') + "1" + std::string(kMaxWampMsgpackNesting, ']')},
    };
    for (const Readable &c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        std::optional<std::string> json = WampMsgpackToJson(c.msgpack, why);
        ASSERT_TRUE(json) << why;
        EXPECT_EQ(*json, c.json);
        // Back to MessagePack and once more to JSON: the same text.
        std::optional<std::string> again = WampJsonToMsgpack(*json);
        ASSERT_TRUE(again);
        std::optional<std::string> json2 = WampMsgpackToJson(*again, why);
        ASSERT_TRUE(json2) << why << " for " << Hex(*again);
        // The second JSON text is compared, not the bytes, because one value has several
        // MessagePack encodings: 1.0 comes in as a float64 here and is written back as a float32.
        EXPECT_EQ(*json2, *json);
    }
}

TEST(WampMsgpack, RefusesWhatJsonCannotCarryOrIsNoMessage) {
    // The expected reason is a part of the whole text. The last two cases are small enough as
    // MessagePack but not as JSON: 209716 nils give 5 * 209716 + 1 = 1048581 bytes, and 0x30000 =
    // 196608 control characters become six-byte escapes, 1179648 bytes before the quotes. The
    // string head is built with an explicit length of 4 because its first byte is NUL, which would
    // end a C string.
    const struct {
        const char *what;
        std::string msgpack;
        const char *why;
    } cases[] = {
        {"nothing", "", "not one valid MessagePack value"},
        {"the never-used byte", Bytes("c1"), "not one valid MessagePack value"},
        {"a list cut short", Bytes("93 01 02"), "not one valid MessagePack value"},
        {"a second value after the message", Bytes("91 01 02"), "not one valid MessagePack value"},
        {"a string cut short", Bytes("a5 61"), "not one valid MessagePack value"},
        {"4 billion elements announced", Bytes("dd ff ff ff ff"),
         "not one valid MessagePack value"},
        {"an integer key", Bytes("81 01 01"), "a map key is not a string"},
        {"a binary key", Bytes("91 81 c4 01 61 01"), "a map key is not a string"},
        {"a key twice", Bytes("82 a1 61 01 a1 61 02"), "the same key twice"},
        {"2^53 + 1", Bytes("cf 00 20 00 00 00 00 00 01"), "beyond 2^53"},
        {"-2^53 - 1", Bytes("d3 ff df ff ff ff ff ff ff"), "beyond 2^53"},
        {"2^64 - 1", Bytes("cf ff ff ff ff ff ff ff ff"), "beyond 2^53"},
        {"NaN", Bytes("cb 7f f8 00 00 00 00 00 00"), "not finite"},
        {"infinity", Bytes("ca 7f 80 00 00"), "not finite"},
        {"an extension", Bytes("92 01 d4 01 00"), "extension type"},
        {"a timestamp extension", Bytes("d6 ff 00 00 00 00"), "extension type"},
        {"bytes that are not UTF-8", Bytes("91 a1 ff"), "not UTF-8"},
        {"a surrogate in UTF-8", Bytes("a3 ed a0 80"), "not UTF-8"},
        {"a string that looks binary in JSON", Bytes("a2 00 41"), "begins with NUL"},
        {"nesting past the limit", Nested(kMaxWampMsgpackNesting + 1), "nest deeper than 64"},
        {"far past the limit", Nested(100000), "nest deeper than 64"},
        {"a bad value after a key", Bytes("81 a1 6b c1"), "not one valid MessagePack value"},
        // A message of a fifth of the limit whose JSON form passes it.
        {"nils past the limit in JSON", NilList((kWampMessageLimit - 1) / 5 + 1),
         "longer than 1048576 bytes"},
        {"escapes past the limit in JSON",
         "\xdb" + std::string("\x00\x03\x00\x00", 4) + std::string(0x30000, '\x01'),
         "longer than 1048576 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        EXPECT_FALSE(WampMsgpackToJson(c.msgpack, why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        // Plain text for an ABORT's details and the log.
        for (char ch : why)
            EXPECT_TRUE(ch >= ' ' && ch <= '~' && ch != '"' && ch != '\\') << why;
    }
}

TEST(WampMsgpack, TakesAJsonFormOfTheLimitExactly) {
    std::string why;
    // (1048576 - 1) / 5 is 209715 without remainder, so the JSON form is 5 * 209715 + 1 = 1048576
    // bytes; one more nil is refused in the test above.
    std::optional<std::string> json = WampMsgpackToJson(NilList((kWampMessageLimit - 1) / 5), why);
    ASSERT_TRUE(json) << why;
    EXPECT_EQ(json->size(), kWampMessageLimit);
}

TEST(WampMsgpack, WritesTheRoutersJsonAsMessagePack) {
    // A string after NUL turns into binary only if encoding its bytes again gives the same text.
    // "AR==" decodes to the byte 01, whose Base64 is "AQ==", so it stays a string of 5 bytes, and
    // so does "AQI", which lacks its padding.
    const struct {
        const char *what;
        std::string json;
        std::string msgpack;
    } cases[] = {
        {"an EVENT", R"([36,5,7,{},["nfcevent:1","QUJD"]])",
         Bytes("95 24 05 07 80 92 aa 6e 66 63 65 76 65 6e 74 3a 31 a4 51 55 4a 44")},
        {"binary in the JSON form", R"(["\u0000AQID"])", Bytes("91 c4 03 01 02 03")},
        // Not Base64 as it is written: decoding would drop the stray characters.
        {"a NUL string that is no exact Base64", R"(["\u0000AQI"])", Bytes("91 a4 00 41 51 49")},
        {"non-canonical Base64 stays a string", R"(["\u0000AR=="])", Bytes("91 a5 00 41 52 3d 3d")},
        {"a float stays a float", "[1.0,-2]", Bytes("92 ca 3f 80 00 00 fe")},
        {"2^53 and a map", R"([9007199254740992,{"k":true}])",
         Bytes("92 cf 00 20 00 00 00 00 00 00 81 a1 6b c3")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<std::string> out = WampJsonToMsgpack(c.json);
        ASSERT_TRUE(out);
        EXPECT_EQ(Hex(*out), Hex(c.msgpack));
    }
    // Text that ends early or goes on after the value yields no message at all, not the part that
    // could be read.
    EXPECT_FALSE(WampJsonToMsgpack("[1,"));
    EXPECT_FALSE(WampJsonToMsgpack("[1] 2"));
}

} // namespace
} // namespace ovkhost
