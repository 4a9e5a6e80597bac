/*
 * Pins how a request body becomes a ParamMap, and how numbers are written as text and read back.
 * The body is cut by position and not read as JSON, so blanks, bare numbers and escapes give the
 * odd but fixed results in the table. Separate tests hold what that table cannot: exceptions, NUL
 * bytes inside a body, and large inputs. No test depends on another.
 */
#include "common/param_map.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using ovk::ParamMap;
using ovk::ParseBodyParams;

namespace {

struct BodyCase {
    const char *body;
    ParamMap expected;
};

class BodyParams : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BodyParams, GivesExactlyTheSpecifiedMap) {
    const BodyCase &c = GetParam();
    // Whole maps are compared, so a surplus key fails as well as a missing or wrong one.
    EXPECT_EQ(ParseBodyParams(std::string(c.body)), c.expected) << c.body;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BodyParams,
    ::testing::Values(BodyCase{"", {}}, BodyCase{R"({"a":"1","b":"2"})", {{"a", "1"}, {"b", "2"}}},
                      // A blank after ':' leaves the value's opening quote in the value.
                      BodyCase{R"({"a": "1"})", {{"a", "\"1"}}},
                      // An unquoted number loses its first and last characters.
                      BodyCase{R"({"n":12})", {{"n", ""}}}, BodyCase{R"({"n":123})", {{"n", "2"}}},
                      BodyCase{"{\"a\":\"1\"}\n", {{"a", "1"}}},
                      BodyCase{R"({"appname":"x","data":"QUJD"})",
                               {{"appname", "x"}, {"data", "QUJD"}}},
                      // A blank after ',' becomes part of the next key, with its opening quote.
                      BodyCase{R"({"a":"1", "b":"2"})", {{"a", "1"}, {" \"b", "2"}}},
                      // Backslash escapes stay as written.
                      BodyCase{R"({"d":"QU\nJD"})", {{"d", R"(QU\nJD)"}}}, BodyCase{"{}", {}}));

TEST(BodyParamsFailures, BraceAloneAndColonLastThrowInvalidPosition) {
    for (const char *body : {"{", R"({"a":)"}) {
        try {
            ParseBodyParams(std::string(body));
            // Not fatal, so the second body is still tried when the first one does not throw.
            ADD_FAILURE() << "no exception for " << body;
        } catch (const std::out_of_range &e) {
            EXPECT_STREQ(e.what(), ovk::kInvalidStringPosition);
        }
    }
}

TEST(BodyParamsFailures, NulBytesInsideTheBodyAreOrdinaryBytes) {
    // The length is given because a plain C string would end at the NUL, after x; the 19 counts
    // that NUL and the closing brace.
    std::string body("{\"a\":\"x\0y\",\"b\":\"2\"}", 19);
    ParamMap m = ParseBodyParams(body);
    EXPECT_EQ(m["a"], std::string("x\0y", 3));
    EXPECT_EQ(m["b"], "2");
}

TEST(BodyParamsScale, OneMegabyteAndManyPairsFinish) {
    std::string value(1 << 20, 'Q');
    ParamMap m = ParseBodyParams("{\"b64data\":\"" + value + "\"}");
    EXPECT_EQ(m["b64data"].size(), value.size());

    std::string body = "{";
    for (int i = 0; i < 100000; ++i)
        body += "\"k" + std::to_string(i) + "\":\"v\",";
    // Turns the comma after the last pair into the closing brace.
    body.back() = '}';
    EXPECT_EQ(ParseBodyParams(body).size(), 100000u);
}

TEST(BodyParamsScale, ColonsOnlyBodyIsBoundedNotQuadratic) {
    // Each ':' in first place takes the whole rest as a key; the total is bounded.
    std::string body = "{\"" + std::string(4 << 20, ':');
    // 4194304 colons, each keeping the rest as its key, would come to about 2^43 bytes. The parser
    // has to give up with bad_alloc long before that.
    EXPECT_THROW(ParseBodyParams(body), std::bad_alloc);
}

TEST(NumberText, FollowsBothRules) {
    // 32-bit numbers keep six significant digits, so 1234567 becomes 1.23457e+06, while Int64Text
    // writes every digit. A -1 cast to unsigned wraps to 4294967295 and is written as that.
    EXPECT_EQ(ovk::NumberText(uint32_t{13}), "13");
    EXPECT_EQ(ovk::NumberText(uint32_t{0}), "0");
    EXPECT_EQ(ovk::NumberText(uint32_t{1234567}), "1.23457e+06");
    EXPECT_EQ(ovk::NumberText(uint32_t{4294967295u}), "4.29497e+09");
    EXPECT_EQ(ovk::NumberText(static_cast<uint32_t>(-1)), "4.29497e+09");
    EXPECT_EQ(ovk::Int64Text(1234567), "1234567");
    EXPECT_EQ(ovk::Int64Text(4294967295LL), "4294967295");
}

TEST(ToLong32, ReadsLikeStrtolSaturatedAt32Bits) {
    struct {
        const char *text;
        int32_t value;
    } cases[] = {{"12abc", 12},
                 {" 1", 1},
                 {"-7", -7},
                 {"abc", 0},
                 {"", 0},
                 {"3000000000", 2147483647},
                 {"-3000000000", INT32_MIN},
                 {"+5", 5},
                 {"99999999999999999999999", 2147483647}};
    // Text without leading digits gives 0, the same as a real 0. The 23 nines are too large even
    // for 64 bits, so overflow during reading must saturate too, not wrap.
    for (const auto &c : cases)
        EXPECT_EQ(ovk::ToLong32(c.text), c.value) << c.text;
}

} // namespace
