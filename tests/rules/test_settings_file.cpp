// The settings file's lists as the host takes them: a missing file or member is no list,
// a file that cannot be used is an error.
#include "rules/settings_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace ovk::rules {
namespace {

class SettingsFileTest : public ::testing::Test {
protected:
    std::string Write(const std::string &text) {
        std::string path = m_dir.path() + "/settings.json";
        std::ofstream(path) << text;
        return path;
    }
    ovk::test::TempDir m_dir;
};

TEST_F(SettingsFileTest, ReadsAllowedOrigins) {
    SettingsStrings s = ReadSettingsStrings(
        Write(R"({"AllowedOrigins":["https://a.example","https://b.example"],"FILELOCALE":"x"})"),
        "AllowedOrigins", "origins");
    ASSERT_TRUE(s.error.empty()) << s.error;
    ASSERT_TRUE(s.values.has_value());
    EXPECT_EQ(*s.values, (std::vector<std::string>{"https://a.example", "https://b.example"}));
}

TEST_F(SettingsFileTest, MissingFileOrMemberIsNoList) {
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

TEST_F(SettingsFileTest, UnusableFileIsAnError) {
    const char *texts[] = {"{", "[]", R"({"AllowedOrigins":"https://a.example"})",
                           R"({"AllowedOrigins":[1]})", R"({"AllowedOrigins":[["x"]]})"};
    for (const char *text : texts) {
        SettingsStrings s = ReadSettingsStrings(Write(text), "AllowedOrigins", "origins");
        EXPECT_FALSE(s.error.empty()) << text;
        EXPECT_FALSE(s.values.has_value()) << text;
    }
}

} // namespace
} // namespace ovk::rules
