// Where the Windows build looks for the engine: the directory text as the registry holds
// it, cleaned, joined with a backslash.
#include "rules/engine_files.h"

#include "plugin_fixture.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace ovk::test {
namespace {

TEST(EnginePaths, TheTwoFilesOfADirectoryText) {
    struct Case {
        const char *dir;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"C:\\Program Files (x86)\\Engine  ",
         {"C:\\Program Files\\Engine\\tpx64.dll", "C:\\Program Files\\Engine\\otpTpx64.dll"}},
        // A trailing separator is doubled, which Windows accepts.
        {"C:\\Engines\\", {"C:\\Engines\\\\tpx64.dll", "C:\\Engines\\\\otpTpx64.dll"}},
        {"D:\\E\r\n", {"D:\\E\\tpx64.dll", "D:\\E\\otpTpx64.dll"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(rules::EngineLibraryPaths(c.dir), c.paths) << c.dir;
}

// The fixture names the engine's directory as a path of the build machine; an
// installation names it with a drive and backslashes.
class DrivePathEngine : public PluginTest {
protected:
    void Configure(Json::Value &settings) const override {
        const std::string engineDir = EngineDir("full");
        char full[MAX_PATH];
        DWORD n = GetFullPathNameA(engineDir.c_str(), sizeof full, full, nullptr);
        ASSERT_GT(n, 0u);
        ASSERT_LT(n, sizeof full);
        settings["FILELOCALE"] = std::string(full, n);
    }
};

TEST_F(DrivePathEngine, LoadsFromADriveLetterPath) {
    const std::string located = DefaultSettings()["FILELOCALE"].asString();
    ASSERT_EQ(located.substr(1, 2), ":\\") << located;
    EXPECT_EQ(located.find('/'), std::string::npos) << located;
    EXPECT_EQ(host->Health().body, R"({"alive":"true","success":"true"})");
}

} // namespace
} // namespace ovk::test
