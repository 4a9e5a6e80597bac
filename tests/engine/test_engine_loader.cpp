// The loader's own state, seen directly on a request handler.
#include "engine/engine_loader.h"
#include "engine/tpx_req_handler.h"
#include "plugin_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace ovk::test {
namespace {

TEST(FixInstallPath, CleansTheDirectoryText) {
    EXPECT_EQ(FixInstallPath("C:\\Program Files (x86)\\Engine  ", 256), "C:\\Program Files\\Engine");
    EXPECT_EQ(FixInstallPath("/opt/engine/\t\r\n\f\v ", 256), "/opt/engine/");
    EXPECT_EQ(FixInstallPath("  /opt", 256), "  /opt");
    EXPECT_EQ(FixInstallPath("/abcdef", 4), "/abc");
    // The size counts wide characters: two-byte characters are not cut at half the size.
    std::string acute;
    for (int i = 0; i < 300; ++i)
        acute += "\xC3\xA9";
    EXPECT_EQ(FixInstallPath(acute, 256), acute.substr(0, 512));
    EXPECT_EQ(FixInstallPath("/\xF0\x9D\x84\x9E", 2), "/");
}

class LoaderState : public PluginTest {};

TEST_F(LoaderState, GenerationIsTheLowByteOfTheVersion) {
    sim->setVersion(0x0305);
    TpxReqHandler handler;
    ASSERT_TRUE(handler.LoadEngine());
    EXPECT_TRUE(handler.m_versionKnown);
    EXPECT_EQ(handler.m_version, 5u);
    EXPECT_TRUE(handler.m_entries.m_procAddrTPX3StartInstance != nullptr);
    handler.UnloadEngine();
    EXPECT_FALSE(handler.m_loaded);
    EXPECT_EQ(handler.m_hModule, nullptr);
    EXPECT_FALSE(handler.m_versionKnown);
    EXPECT_EQ(handler.m_entries.m_procAddrTPXInit, nullptr);
}

TEST_F(LoaderState, FailedProbeLeavesTheGenerationUnknown) {
    sim->script("TPX_GetVersion", std::string(R"({"rc":1,"version":3})"));
    TpxReqHandler handler;
    ASSERT_TRUE(handler.LoadEngine());
    EXPECT_FALSE(handler.m_versionKnown);
    EXPECT_EQ(handler.m_version, 0u);
}

class MinimalLoader : public PluginTest {
protected:
    std::string Variant() const override { return "minimal"; }
};

TEST_F(MinimalLoader, OtherSlotsStayEmpty) {
    TpxReqHandler handler;
    ASSERT_TRUE(handler.LoadEngine());
    EXPECT_NE(handler.m_entries.m_procAddrTPXInit, nullptr);
    EXPECT_NE(handler.m_entries.m_procAddrTPXGetVersion, nullptr);
    EXPECT_EQ(handler.m_entries.m_procAddrTPXDeInit, nullptr);
    EXPECT_EQ(handler.m_entries.m_procAddrTPXGetOTP, nullptr);
    EXPECT_EQ(handler.m_entries.m_procAddrTPX3EndProvisioning, nullptr);
}

TEST_F(LoaderState, IsTpx3EngineAsksAgainOnlyForLowGenerations) {
    sim->setVersion(0x0302);
    TpxReqHandler handler;
    ASSERT_TRUE(handler.LoadEngine());
    sim->reset();
    sim->setVersion(0x0302);
    EXPECT_FALSE(handler.IsTpx3Engine());
    EXPECT_FALSE(handler.IsTpx3Engine());
    EXPECT_EQ(sim->callsTo("TPX_GetVersion").size(), 2u);
    sim->setVersion(0x0303);
    EXPECT_TRUE(handler.IsTpx3Engine());
    EXPECT_TRUE(handler.IsTpx3Engine());
    EXPECT_EQ(sim->callsTo("TPX_GetVersion").size(), 3u);
    // A cached 0 with the known flag never asks again.
    handler.m_version = 0;
    EXPECT_FALSE(handler.IsTpx3Engine());
    EXPECT_EQ(sim->callsTo("TPX_GetVersion").size(), 3u);
}

// A directory of fewer than 128 characters loads however many bytes its name takes.
TEST_F(LoaderState, NonAsciiDirectoryIsNotCutInBytes) {
    std::string name;
    for (int i = 0; i < 50; ++i)
        name += "\xE3\x81\x81"; // three bytes, one wide character
    std::string engineDir = dir / name;
    ASSERT_EQ(mkdir(engineDir.c_str(), 0700), 0);
    engineDir += "/" + name;
    ASSERT_EQ(mkdir(engineDir.c_str(), 0700), 0);
    ASSERT_EQ(
        symlink((EngineDir("full") + "tpx64.dll").c_str(), (engineDir + "/tpx64.dll").c_str()), 0);
    ASSERT_GT(engineDir.size(), 256u);
    Json::Value settings = DefaultSettings();
    settings["FILELOCALE"] = engineDir + "/";
    WriteSettings(settings);
    EXPECT_EQ(host->Health().body, R"({"alive":"true","success":"true"})");
}

// A stored directory text ends at its first NUL; what follows it is never part of the path.
TEST_F(LoaderState, DirectoryTextEndsAtItsFirstNul) {
    Json::Value settings = DefaultSettings();
    settings["FILELOCALE"] = EngineDir("full") + std::string("\0junk/", 6);
    WriteSettings(settings);
    EXPECT_EQ(host->Health().body, R"({"alive":"true","success":"true"})");
}

} // namespace
} // namespace ovk::test
