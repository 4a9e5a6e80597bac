// A host that only unloads the plug-in, as a real one does: the plug-in's Finalize frees
// the engine, whose card events have all been delivered. The engine keeps no thread once
// nothing is in flight, so the FreeLibrary returns and the engine leaves the process,
// also when it comes right after the last event.
#include "library.h"
#include "plugin_settings.h"
#include "recording_host.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ovk::test {
namespace {

constexpr const char *kNfcApplet = "a7c20f94b31e4d58816f2e09cd47b3a2";
constexpr const char *kCardTapType = "32513"; // 0x7F01
constexpr uint64_t kConnection = 77;
constexpr std::size_t kTapEvents = 3;

// The EVENT messages the host was handed, once count of them arrived. The deadline only
// decides when to give up on a broken engine.
std::size_t WaitForEvents(RecordingHost &host, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        std::size_t events = 0;
        for (const WampSent &sent : host.wampSent())
            events += sent.text.rfind("[36,", 0) == 0;
        if (events >= count || std::chrono::steady_clock::now() >= deadline)
            return events;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Whether the library leaves the process: at once when its count drops to zero, or as its
// last event thread ends.
bool LeavesTheProcess(const std::string &path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (LibraryIsLoaded(path)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(UnloadAfterEvents, PluginFreesAnEngineWhoseTapWasDelivered) {
    const std::string engine = EngineDir("full") + "tpx64.dll";
    TempDir dir;
    Json::Value settings(Json::objectValue);
    settings["FILELOCALE"] = EngineDir("full");
    settings["InstallDir"] = dir.path() + "\\keystead\\";
    ApplyPluginSettings(dir / "settings.json", settings);
    // A few plug-in lives, each unloading as soon as its tap's events arrived: the worker
    // is then ending, and the unload must neither wait for it nor pull the code from
    // under it.
    constexpr int kLives = 4;
    for (int life = 1; life <= kLives; ++life) {
        SCOPED_TRACE("plug-in life " + std::to_string(life));
        ASSERT_FALSE(LibraryIsLoaded(engine));
        {
            RecordingHost host;
            ASSERT_TRUE(host.Initialize());
            // The health check loads the engine.
            ASSERT_EQ(host.Health().body, R"({"alive":"true","success":"true"})");
            ASSERT_TRUE(LibraryIsLoaded(engine));
            ASSERT_TRUE(host.WampInitialize(kConnection));
            host.WampReceive(kConnection, R"([32,1,{},"nfc"])");
            ASSERT_EQ(host.Data("21", std::string(R"({"appname":")") + kNfcApplet + R"("})")
                          .json()["fnRetCode"]
                          .asString(),
                      "0");
            Json::Value tap = host.Data("5", std::string(R"({"appname":")") + kNfcApplet +
                                                 R"(","sessionhandle":"0","datatype":")" +
                                                 kCardTapType + R"(","b64data":""})")
                                  .json();
            ASSERT_EQ(tap["fnRetCode"].asString(), "0") << tap.toStyledString();
            ASSERT_EQ(WaitForEvents(host, kTapEvents), kTapEvents);
            host.WampFinalize(kConnection);
            host.Finalize();
        } // the plug-in's FreeLibrary
        ASSERT_FALSE(LibraryIsLoaded(OVK_PLUGIN_PATH));
        ASSERT_TRUE(LeavesTheProcess(engine));
    }
    ClearPluginSettings();
}

} // namespace
} // namespace ovk::test
