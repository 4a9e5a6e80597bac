// FreeLibrary of the plug-in and of the engine returns, and both leave the process, after
// a plug-in life that loaded the engine and took a card event.
#include "library.h"
#include "plugin_settings.h"
#include "recording_host.h"
#include "sim_control.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>

namespace ovk::test {
namespace {

TEST(Unload, PluginAndEngineLeaveTheProcess) {
    const std::string engine = EngineDir("full") + "tpx64.dll";
    {
        TempDir dir;
        Json::Value settings(Json::objectValue);
        settings["FILELOCALE"] = EngineDir("full");
        settings["InstallDir"] = dir.path() + "\\keystead\\";
        ApplyPluginSettings(dir / "settings.json", settings);
        SimControl sim(engine);
        sim.reset();
        RecordingHost host;
        ASSERT_TRUE(host.Initialize());
        ASSERT_TRUE(LibraryIsLoaded(OVK_PLUGIN_PATH));
        ASSERT_TRUE(LibraryIsLoaded(engine));
        EXPECT_EQ(host.Health().body, R"({"alive":"true","success":"true"})");
        // Card events on: the engine holds the plug-in's callback and calls it from a
        // thread of its own.
        EXPECT_EQ(host.Data("21", R"({"appname":"nfc"})").json()["pluginRetCode"].asString(), "0");
        EXPECT_TRUE(sim.emitEvent("nfc", {1, 2, 3}, true));
        host.Finalize();
    }
    ClearPluginSettings();
    EXPECT_FALSE(LibraryIsLoaded(OVK_PLUGIN_PATH));
    EXPECT_FALSE(LibraryIsLoaded(engine));
}

} // namespace
} // namespace ovk::test
