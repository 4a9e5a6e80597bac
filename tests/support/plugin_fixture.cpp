#include "plugin_fixture.h"

#include "plugin_settings.h"

namespace ovk::test {

Json::Value PluginTest::DefaultSettings() const {
    Json::Value settings(Json::objectValue);
    settings["FILELOCALE"] = EngineDir(Variant());
    settings["InstallDir"] = dir.path() + "/keystead/";
    Configure(settings);
    return settings;
}

void PluginTest::WriteSettings(const Json::Value &settings) {
    ApplyPluginSettings(dir / "settings.json", settings);
}

void PluginTest::SetUp() {
    WriteSettings(DefaultSettings());
    std::string engine = EngineDir(Variant()) + "tpx64.dll";
    // A variant's directory holds the engine under one of two file names. The second is taken
    // without a check, because the SimControl constructor throws when it cannot open the file.
    if (!FileExists(engine))
        engine = EngineDir(Variant()) + "otpTpx64.dll";
    sim = std::make_unique<SimControl>(engine);
    sim->reset();
    host = std::make_unique<RecordingHost>();
    if (InitializeOnSetUp())
        ASSERT_TRUE(host->Initialize());
}

void PluginTest::TearDown() {
    if (host) {
        host->Finalize();
        host.reset();
    }
    if (sim)
        sim->reset();
    ClearPluginSettings();
}

void PluginTest::LoadEngine() {
    PluginResponse r = host->Health();
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body, R"({"alive":"true","success":"true"})");
}

void PluginTest::OpenSession(uint32_t handle, const std::string &headers, const std::string &app) {
    // For handle 7 the script is {"rc":0,"sess":7}, and the plug-in must answer with sessionHandle
    // "7".
    const std::string script = "{\"rc\":0,\"sess\":" + std::to_string(handle) + "}";
    sim->script("TPX_StartProvisioning", script);
    sim->script("TPX3_StartProvisioning", script);
    PluginResponse r = host->Data("2", "{\"appname\":\"" + app + "\"}", headers);
    EXPECT_EQ(r.json()["sessionHandle"].asString(), std::to_string(handle)) << r.body;
}

} // namespace ovk::test
