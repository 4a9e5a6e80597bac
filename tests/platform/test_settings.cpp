// The settings readers that stand in for the machine-wide configuration key.
#include "platform/settings.h"

#include "plugin_fixture.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ovk::test {
namespace {

// A two-byte UTF-8 character that is one wide character, and one outside the basic
// plane that takes two wide characters.
const std::string kEAcute = "\xC3\xA9";
const std::string kClef = "\xF0\x9D\x84\x9E";

std::string Repeat(const std::string &piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}

class FileLocaleLimit : public ::testing::Test {
protected:
    void SetUp() override { setenv("OVK_SETTINGS", (dir / "settings.json").c_str(), 1); }
    void TearDown() override { unsetenv("OVK_SETTINGS"); }
    void Write(const std::string &locale) {
        Json::Value settings(Json::objectValue);
        settings["FILELOCALE"] = locale;
        WriteFile(dir / "settings.json", Json::writeString(Json::StreamWriterBuilder(), settings));
    }
    TempDir dir;
};

// The limit is that of the 256-byte wide-text value: 127 wide characters and the
// terminator, however many bytes their UTF-8 form takes.
TEST_F(FileLocaleLimit, CountsWideCharactersNotBytes) {
    struct {
        const char *name;
        std::string text;
        bool readable;
    } cases[] = {
        {"127 ASCII", std::string(127, 'a'), true},
        {"128 ASCII", std::string(128, 'a'), false},
        {"127 two-byte", Repeat(kEAcute, 127), true},
        {"128 two-byte", Repeat(kEAcute, 128), false},
        {"125 and a pair", std::string(125, 'a') + kClef, true},
        {"126 and a pair", std::string(126, 'a') + kClef, false},
    };
    for (const auto &c : cases) {
        Write(c.text);
        auto value = platform::ReadFileLocale();
        EXPECT_EQ(value.has_value(), c.readable) << c.name;
        if (value) {
            EXPECT_EQ(*value, c.text) << c.name;
        }
    }
}

class NonAsciiEngineDirectory : public PluginTest {};

TEST_F(NonAsciiEngineDirectory, LongerThan127BytesButFewerCharactersLoads) {
    // 60 two-byte characters: well inside the limit, though the text is over 127 bytes.
    std::string engineDir = dir / Repeat(kEAcute, 60);
    ASSERT_EQ(mkdir(engineDir.c_str(), 0700), 0);
    ASSERT_EQ(
        symlink((EngineDir("full") + "tpx64.dll").c_str(), (engineDir + "/tpx64.dll").c_str()), 0);
    ASSERT_GT(engineDir.size(), 127u);
    Json::Value settings = DefaultSettings();
    settings["FILELOCALE"] = engineDir + "/";
    WriteSettings(settings);
    EXPECT_EQ(host->Health().body, R"({"alive":"true","success":"true"})");
}

} // namespace
} // namespace ovk::test
