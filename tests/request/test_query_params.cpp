/*
 * Pins down how request text becomes lookup keys: URLs are parsed into parameter maps, and Origin
 * header lines are turned into directory names. Tables of cases fix the exact results, including
 * odd ones that callers may depend on, and further tests push size and length limits. The origin
 * tests work on two levels, first the extraction from a header block into a fixed buffer, then the
 * naming rule alone. The property that matters most for the names is that different origins get
 * different ones, so the last tests count distinct results.
 */
#include "request/query_params.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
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

struct NameCase {
    std::string origin;
    std::string name;
};

TEST(OriginDirectoryName, OneNamePerOrigin) {
    const NameCase cases[] = {
        {"https://bank.example", "https_bank.example"},
        {"http://127.0.0.1:8080", "http_127.0.0.1_8080"},
        {"http://a:1", "http_a_1"},
        {"http://a_1", "http_a%5F1"},
        {"http://[::1]:8080", "http_[__1]_8080"},
        {"https://[fe80::1%25eth0]", "https_[fe80__1%2525eth0]"},
        {"null", "null"},
        {"a:b", "a%3Ab"},
        {"http_a_1", "http%5Fa%5F1"},
        {"HTTP://A:1", "HTTP%3A%2F%2FA%3A1"},
        {"http://h/../..", "http_h%2F..%2F.."},
        {"a\\b", "a%5Cb"},
        {std::string("\x00\xff\n", 3), "%00%FF%0A"},
        {"http://", "http_"},
        {"https://", "https_"},
        {"http://s:x", "http_s_x"},
        {"https_x", "https%5Fx"},
        {".", "."},
        {"", ""},
    };
    std::set<std::string> names;
    for (const NameCase &c : cases) {
        const std::string name = ovk::OriginDirectoryName(c.origin);
        EXPECT_EQ(name, c.name) << c.origin;
        // The explicit length of 4 brings the zero byte into the set of forbidden characters.
        EXPECT_EQ(name.find_first_of(std::string(":/\\\0", 4)), std::string::npos) << c.origin;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), std::size(cases)) << "two origins share a directory";
}

// Every text of up to three bytes from an alphabet of the bytes the escaping treats
// apart: no two share a name.
TEST(OriginDirectoryName, ShortTextsNeverCollide) {
    // The 5 and F are included so that the literal text "%5F" can meet the escape of an
    // underscore. Seven characters give 1 + 7 + 49 + 343 = 400 texts, and three prefixes make 1200
    // distinct origins.
    const std::string alphabet = "a_:%/5F";
    std::vector<std::string> texts{""};
    for (std::size_t length = 0; length < 3; ++length) {
        // New texts are gathered apart, because appending to the vector during the walk over it
        // could invalidate the iteration.
        std::vector<std::string> longer;
        for (const std::string &t : texts)
            if (t.size() == length)
                for (char c : alphabet)
                    longer.push_back(t + c);
        texts.insert(texts.end(), longer.begin(), longer.end());
    }
    std::set<std::string> names;
    std::size_t count = 0;
    for (const char *prefix : {"", "http://", "https://"}) {
        for (const std::string &t : texts) {
            names.insert(ovk::OriginDirectoryName(prefix + t));
            ++count;
        }
    }
    EXPECT_EQ(names.size(), count);
}

} // namespace
