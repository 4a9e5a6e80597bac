#include "request/query_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using ovk::ParamMap;
using ovk::ParseQueryParams;

namespace {

struct QueryCase {
    const char *url;
    ParamMap expected;
};

class QueryParams : public ::testing::TestWithParam<QueryCase> {};

// Compares the complete map, so a surplus parameter fails as surely as a missing one.
TEST_P(QueryParams, GivesExactlyTheSpecifiedMap) {
    const QueryCase &c = GetParam();
    EXPECT_EQ(ParseQueryParams(c.url), c.expected) << c.url;
}

// A value runs to the next ampersand, and a question mark does not end it. An empty value followed
// by an ampersand takes the next piece, so "a=&b=1" gives a the text "b=1" while b is still read
// as 1. A name without an equals sign borrows the next pair's value: "flag&x=1" gives flag=1 and
// no x. Nothing is percent-decoded, and the last of two equal names wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryParams,
    ::testing::Values(
        QueryCase{"", {}},
        QueryCase{"security/ovk/tpxdata?API=5&sessionHandle=abc&data=QUJD==",
                  {{"API", "5"}, {"sessionHandle", "abc"}, {"data", "QUJD=="}}},
        QueryCase{"security/ovk/tpxdata?API=11", {{"API", "11"}}},
        QueryCase{"security/ovk/tpxdata?API=", {{"API", ""}}},
        QueryCase{"security/ovk/tpxdata?", {}}, QueryCase{"security/ovk/tpxdata", {}},
        QueryCase{"security/ovk/tpxdata?a=&b=1", {{"a", "b=1"}, {"b", "1"}}},
        QueryCase{"security/ovk/tpxdata?API=1&flag", {{"API", "1"}}},
        QueryCase{"security/ovk/tpxdata?API=1&flag&x=1", {{"API", "1"}, {"flag", "1"}}},
        QueryCase{"security/ovk/tpxdata?v=a%20b&w=a+b", {{"v", "a%20b"}, {"w", "a+b"}}},
        QueryCase{"security/ovk/tpxdata?API=1&API=2", {{"API", "2"}}},
        QueryCase{"security/ovk/tpxdata?&&&", {}}, QueryCase{"security/ovk/tpxdata?noequals", {}},
        // Pairs are also read from before the prefix, since they come from the whole URL.
        QueryCase{"/x&y=2/security/ovk/tpxdata?API=3",
                  {{"API", "3"}, {"y", "2/security/ovk/tpxdata?API=3"}}}));

TEST(QueryParamsScale, HundredThousandPairs) {
    std::string url = "security/ovk/tpxdata?API=1";
    for (int i = 0; i < 100000; ++i)
        url += "&k" + std::to_string(i) + "=v";
    EXPECT_EQ(ParseQueryParams(url.c_str()).size(), 100001u);
}

// A run of 1048576 ampersands after "a=" is skipped as a whole, and the value is the "b" behind
// it.
TEST(QueryParamsScale, AmpersandRunsAndLongValues) {
    std::string url = "security/ovk/tpxdata?a=" + std::string(1 << 20, '&') + "b";
    ParamMap m = ParseQueryParams(url.c_str());
    EXPECT_EQ(m["a"], "b");
}

// The flag is separate from the text because an Origin line without a usable value counts as
// present, whereas a block without such a line, or a null pointer, gives false and an empty name.
struct OriginCase {
    const char *headers;
    const char *origin;
    bool present;
};

class Origin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(Origin, IsTheDirectoryNameOfTheOriginLine) {
    // Deliberately left unfilled: the text is checked even when the result is false, so
    // ExtractOrigin has to write a terminated string on every path tested here, null headers
    // included.
    char buffer[ovk::kOriginBytes];
    EXPECT_EQ(ovk::ExtractOrigin(GetParam().headers, buffer), GetParam().present)
        << GetParam().headers;
    EXPECT_STREQ(buffer, GetParam().origin) << GetParam().headers;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Origin,
    ::testing::Values(
        OriginCase{"Host: a\r\nOrigin: https://127.0.0.1:8443\r\nx-jwstoken: abc\r\n",
                   "https_127.0.0.1_8443", true},
        // Neither a following header nor the line end becomes part of the name.
        OriginCase{"Origin: http://127.0.0.1:8080\r\nHost: x\r\n", "http_127.0.0.1_8080", true},
        OriginCase{"Host: x\r\nOrigin: http://localhost:8080\r\n", "http_localhost_8080", true},
        OriginCase{"Origin: http://[::1]:8080\r\nx-jwstoken: a b\r\n", "http_[__1]_8080", true},
        OriginCase{"Origin: null\r\n", "null", true},
        OriginCase{"Origin:http://a \t\r\n", "http_a", true},
        OriginCase{"Origin: http://a b\n", "http_a%20b", true},
        // An Origin whose value names no directory is told apart from none at all.
        OriginCase{"Origin: \r\nx-jwstoken: t\r\n", ovk::kUnusableOrigin, true},
        OriginCase{"Origin:", ovk::kUnusableOrigin, true}, OriginCase{"Host: x\r\n", "", false},
        OriginCase{"", "", false}, OriginCase{nullptr, "", false}));

TEST(OriginLimits, ANameOfAThousandCharactersDoesNotFit) {
    char buffer[ovk::kOriginBytes];
    std::string fits = "Origin: http://" + std::string(999 - 5, 'a') + "\r\n";
    EXPECT_TRUE(ovk::ExtractOrigin(fits.c_str(), buffer));
    EXPECT_EQ(std::string(buffer).size(), 999u);
    // The limit applies to the finished name, not to the header value: 334 slashes become "%2F"
    // each, 1002 characters in all. A name that is too long is replaced as a whole, since cutting
    // it could give two origins the same directory.
    for (const std::string &value : {"http://" + std::string(1000 - 5, 'a'), std::string(334, '/'),
                                     "https://" + std::string(1 << 16, 'a')}) {
        std::string tooLong = "Origin: " + value + "\r\n";
        EXPECT_TRUE(ovk::ExtractOrigin(tooLong.c_str(), buffer));
        EXPECT_STREQ(buffer, ovk::kUnusableOrigin) << value.size();
    }
}

} // namespace
