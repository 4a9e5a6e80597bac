// An origin's token directory: one name per origin, never two origins under one name,
// and the origin read back from exactly the names made for one.
#include "rules/origin_directory.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using ovk::rules::LooksLikeOriginDirectory;
using ovk::rules::OriginDirectoryName;
using ovk::rules::OriginOfDirectory;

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
        const std::string name = OriginDirectoryName(c.origin);
        EXPECT_EQ(name, c.name) << c.origin;
        EXPECT_EQ(name.find_first_of(std::string(":/\\\0", 4)), std::string::npos) << c.origin;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), std::size(cases)) << "two origins share a directory";
}

// Every text of up to three bytes from an alphabet of the bytes the escaping treats
// apart: no two share a name.
TEST(OriginDirectoryName, ShortTextsNeverCollide) {
    const std::string alphabet = "a_:%/5F";
    std::vector<std::string> texts{""};
    for (std::size_t length = 0; length < 3; ++length) {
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
            names.insert(OriginDirectoryName(prefix + t));
            ++count;
        }
    }
    EXPECT_EQ(names.size(), count);
}

TEST(OriginOfDirectory, ReadsBackEveryOriginsDirectoryName) {
    for (const char *origin :
         {"https://bank.example", "http://127.0.0.1:8080", "http://[::1]:8080", "http://a_1",
          "https://xn--bcher-kva.example:8443", "http://%41", "null"}) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(OriginOfDirectory(OriginDirectoryName(origin)), origin);
    }
}

TEST(OriginOfDirectory, OtherNamesBelongToNoOrigin) {
    // Alternate domains, other spellings of a scheme, and names the plug-in never makes (a
    // '%' not followed by two upper-case hex digits, an escaped character it would keep).
    for (const char *name : {"", "bank.example", "HTTPS_bank.example", "https", "http_a%5f1",
                             "http_%41", "http_a%", "Null"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(OriginOfDirectory(name), std::nullopt);
    }
}

// What the token store keeps other names off: any spelling of an origin's directory, as
// a file system that ignores case would take it.
TEST(LooksLikeOriginDirectory, EverySpellingOfAnOriginsName) {
    const std::pair<const char *, bool> cases[] = {
        {"https_bank.example", true},
        {"HTTP_a", true},
        {"http_", true},
        {"null", true},
        {"NuLl", true},
        {"nullx", false},
        {"http", false},
        {"https", false},
        {"bank.example", false},
        {"", false},
    };
    for (const auto &[text, looks] : cases)
        EXPECT_EQ(LooksLikeOriginDirectory(text), looks) << text;
}

} // namespace
