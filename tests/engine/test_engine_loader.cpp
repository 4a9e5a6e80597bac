// The loader's own state, seen through what a request handler's operations then do.
#include "engine/tpx_req_handler.h"
#include "engine_op_test.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ovk::test {
namespace {

class LoaderState : public PluginTest {
protected:
    // One data request straight to the handler, as a request without an origin.
    static ParamMap Run(TpxReqHandler &handler, const char *api, const std::string &body = "") {
        return handler.ProcessRequest(ParamMap{{"API", api}},
                                      reinterpret_cast<const uint8_t *>(body.data()),
                                      static_cast<uint32_t>(body.size()), nullptr);
    }
    // Loads handler from an engine reporting version, then forgets the load's calls.
    void Load(TpxReqHandler &handler, uint32_t version) {
        sim->setVersion(version);
        ASSERT_TRUE(handler.LoadEngine());
        sim->reset();
        sim->setVersion(version);
    }
    std::size_t VersionQueries() const { return sim->callsTo("TPX_GetVersion").size(); }
};

// The generation is the version's low byte, read at the load: from 3 on it is kept and
// the applet goes through instances; below 3 every operation asks again.
TEST_F(LoaderState, GenerationIsTheLowByteOfTheVersion) {
    struct {
        uint32_t version;
        std::vector<std::string> calls;
    } cases[] = {
        {0x0305, {"TPX3_StartInstance", "TPX3_StartProvisioning"}},
        {0x0502, {"TPX_GetVersion", "TPX_StartProvisioning"}},
    };
    for (const auto &c : cases) {
        TpxReqHandler handler;
        Load(handler, c.version);
        EXPECT_EQ(Run(handler, "2", Body({{"appname", "app"}}))["pluginRetCode"], "0");
        EXPECT_EQ(FnNames(sim->calls()), c.calls) << std::hex << c.version;
    }
}

TEST_F(LoaderState, UnloadLeavesNoEngineBehind) {
    TpxReqHandler handler;
    Load(handler, 0x0305);
    handler.UnloadEngine();
    EXPECT_EQ(Run(handler, "0"), (ParamMap{{"fnRetCode", "10"}, {"pluginRetCode", "10"}}));
    EXPECT_EQ(Run(handler, "2", Body({{"appname", "app"}}))["pluginRetCode"], "10");
    EXPECT_EQ(sim->calls().size(), 0u);
    // The next load starts afresh, with the generation the engine now reports.
    Load(handler, 0x0302);
    Run(handler, "2", Body({{"appname", "app"}}));
    EXPECT_EQ(FnNames(sim->calls()),
              (std::vector<std::string>{"TPX_GetVersion", "TPX_StartProvisioning"}));
}

TEST_F(LoaderState, FailedProbeLeavesTheGenerationUnknown) {
    sim->script("TPX_GetVersion", std::string(R"({"rc":1,"version":3})"));
    TpxReqHandler handler;
    ASSERT_TRUE(handler.LoadEngine());
    // Neither generation 3 (the version it named) nor 0 was taken from the failed probe.
    sim->reset();
    sim->setVersion(0x0303);
    Run(handler, "2", Body({{"appname", "app"}}));
    EXPECT_EQ(FnNames(sim->calls()),
              (std::vector<std::string>{"TPX_GetVersion", "TPX3_StartInstance",
                                        "TPX3_StartProvisioning"}));
}

TEST_F(LoaderState, AVersionQueryThatThrowsLeavesTheEngineLoaded) {
    Json::Value settings = DefaultSettings();
    settings["FILELOCALE"] = EngineDir("throwing_version");
    settings["OvkPluginLogLevel"] = 1;
    WriteSettings(settings);
    TpxReqHandler handler;
    EXPECT_TRUE(handler.LoadEngine());
    // The load went on past the probe: the log level was read.
    EXPECT_TRUE(handler.LogEnabled());
}

TEST_F(LoaderState, IsTpx3EngineAsksAgainOnlyForLowGenerations) {
    TpxReqHandler handler;
    Load(handler, 0x0302);
    // The instance operation asks for the generation and does nothing more below 3.
    Run(handler, "19", "app");
    Run(handler, "19", "app");
    EXPECT_EQ(VersionQueries(), 2u);
    sim->setVersion(0x0303);
    Run(handler, "19", "app");
    Run(handler, "19", "app");
    EXPECT_EQ(VersionQueries(), 3u);
    // A generation of 0 read at the load is known too: it is never asked again.
    TpxReqHandler zero;
    Load(zero, 0x0300);
    Run(zero, "19", "app");
    Run(zero, "19", "app");
    EXPECT_EQ(VersionQueries(), 0u);
}

// A directory of fewer than 128 characters loads however many bytes its name takes.
TEST_F(LoaderState, NonAsciiDirectoryIsNotCutInBytes) {
#ifdef _WIN32
    GTEST_SKIP() << "a temporary folder's path leaves no room for 127 characters in 256 bytes";
#else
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
#endif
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
