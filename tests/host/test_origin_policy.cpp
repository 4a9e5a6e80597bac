/*
 * Checks who may talk to the host from a browser and where that list comes from. IsValidOriginText
 * judges a configured origin, OriginPolicy compares the Origin and Host values of requests with
 * the configured list and the host's own address, and ReadSettingsStrings reads such a list from a
 * JSON settings file. The file tests write real files into a temporary directory.
 */
#include "host/origin_policy.h"

#include "host/host_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "temp_dir.h"

namespace ovkhost {
namespace {

// The valid form is a lower-case scheme, "://", a host and an optional port up to 65535, with
// nothing after it, not even a slash. "*" is the one exception.
TEST(OriginText, AcceptsWhatBrowsersSendAndRefusesTheRest) {
    struct Case {
        const char *origin;
        bool valid;
    };
    const Case cases[] = {
        {"*", true},
        {"https://bank.example", true},
        {"http://127.0.0.1:8080", true},
        {"http://[::1]:8080", true},
        {"chrome-extension://abcdef", true},
        {"https://bank.example:65535", true},
        {"https://bank.example:65536", false},
        {"https://bank.example:", false},
        {"https://bank.example/", false},
        {"https://bank.example/path", false},
        {"https://bank.example?q", false},
        {"https://Bank.example", false},
        {"HTTPS://bank.example", false},
        {"https://user@bank.example", false},
        {"https://bank example", false},
        {"bank.example", false},
        {"https://", false},
        {"://bank.example", false},
        {"null", false},
        {"", false},
    };
    for (const Case &c : cases) {
        std::string why;
        EXPECT_EQ(IsValidOriginText(c.origin, why), c.valid) << c.origin;
        // A refusal must also give a reason; its wording is left open.
        if (!c.valid) {
            EXPECT_FALSE(why.empty()) << c.origin;
        }
    }
}

// The host's own address and localhost are allowed with http and the listening port, without being
// configured. Configured origins are compared as text: ":443" is the default port for https, yet
// adding it makes a different origin.
TEST(OriginPolicy, OwnOriginsAlwaysConfiguredOnesExactly) {
    OriginPolicy policy({"https://bank.example"}, "127.0.0.1", 8080, true);
    EXPECT_TRUE(policy.AllowsOrigin("http://127.0.0.1:8080"));
    EXPECT_TRUE(policy.AllowsOrigin("http://localhost:8080"));
    EXPECT_TRUE(policy.AllowsOrigin("https://bank.example"));
    EXPECT_FALSE(policy.AllowsOrigin("https://bank.example:443"));
    EXPECT_FALSE(policy.AllowsOrigin("http://bank.example"));
    EXPECT_FALSE(policy.AllowsOrigin("http://127.0.0.1:8081"));
    EXPECT_FALSE(policy.AllowsOrigin("https://127.0.0.1:8080"));
    EXPECT_FALSE(policy.AllowsOrigin(""));
    EXPECT_FALSE(policy.AllowsEveryOrigin());
}

TEST(OriginPolicy, WildcardAllowsEveryOrigin) {
    OriginPolicy policy({"*"}, "127.0.0.1", 8080, true);
    EXPECT_TRUE(policy.AllowsEveryOrigin());
    EXPECT_TRUE(policy.AllowsOrigin("https://anything.example"));
}

TEST(OriginPolicy, HostNamesAreTheHostsOwn) {
    OriginPolicy loopback({}, "127.0.0.1", 8080, true);
    EXPECT_TRUE(loopback.AllowsHost("127.0.0.1:8080"));
    EXPECT_TRUE(loopback.AllowsHost("LocalHost:8080"));
    EXPECT_FALSE(loopback.AllowsHost("127.0.0.1"));
    EXPECT_FALSE(loopback.AllowsHost("evil.example:8080"));
    EXPECT_FALSE(loopback.AllowsHost("127.0.0.1:8080.evil.example"));

    OriginPolicy v6({}, "::1", 9000, true);
    EXPECT_TRUE(v6.AllowsHost("[::1]:9000"));
    EXPECT_TRUE(v6.AllowsOrigin("http://[::1]:9000"));

    OriginPolicy port80({}, "127.0.0.1", 80, true);
    EXPECT_TRUE(port80.AllowsHost("localhost")); // browsers leave the default port out

    // With false as the last argument, a name unrelated to the listening address is accepted.
    OriginPolicy remote({}, "0.0.0.0", 8080, false);
    EXPECT_TRUE(remote.AllowsHost("anything:8080"));
}

// GoogleTest builds a new fixture for each test, so no test sees a settings file written by
// another.
class SettingsFile : public ::testing::Test {
protected:
    std::string Write(const std::string &text) {
        std::string path = m_dir.path() + "/settings.json";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is used. A second call replaces the earlier content.
        std::ofstream(path) << text;
        return path;
    }
    ovk::test::TempDir m_dir;
};

TEST_F(SettingsFile, ReadsAllowedOrigins) {
    SettingsStrings s = ReadSettingsStrings(
        Write(R"({"AllowedOrigins":["https://a.example","https://b.example"],"FILELOCALE":"x"})"),
        "AllowedOrigins", "origins");
    ASSERT_TRUE(s.error.empty()) << s.error;
    ASSERT_TRUE(s.values.has_value());
    EXPECT_EQ(*s.values, (std::vector<std::string>{"https://a.example", "https://b.example"}));
}

// Neither case is an error, and fileFound is what marks the missing file; values stays unset in
// both, which is not the same as an empty list.
TEST_F(SettingsFile, MissingFileOrMemberIsNoList) {
    SettingsStrings missing =
        ReadSettingsStrings(m_dir.path() + "/none.json", "AllowedOrigins", "origins");
    EXPECT_FALSE(missing.fileFound);
    EXPECT_TRUE(missing.error.empty());
    EXPECT_FALSE(missing.values.has_value());
    SettingsStrings without =
        ReadSettingsStrings(Write(R"({"FILELOCALE":"x"})"), "AllowedOrigins", "origins");
    EXPECT_TRUE(without.error.empty());
    EXPECT_FALSE(without.values.has_value());
}

TEST_F(SettingsFile, UnusableFileIsAnError) {
    // In turn: broken JSON, a top level that is not an object, a string where a list belongs, and
    // lists holding a number or another list.
    const char *texts[] = {"{", "[]", R"({"AllowedOrigins":"https://a.example"})",
                           R"({"AllowedOrigins":[1]})", R"({"AllowedOrigins":[["x"]]})"};
    for (const char *text : texts) {
        SettingsStrings s = ReadSettingsStrings(Write(text), "AllowedOrigins", "origins");
        EXPECT_FALSE(s.error.empty()) << text;
        EXPECT_FALSE(s.values.has_value()) << text;
    }
}

} // namespace
} // namespace ovkhost
