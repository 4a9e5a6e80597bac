// The fixture most tests use: a settings file in a temporary directory, the
// simulated engine (reset), and the built plug-in loaded afresh and initialised.
#ifndef OVK_TESTS_SUPPORT_PLUGIN_FIXTURE_H
#define OVK_TESTS_SUPPORT_PLUGIN_FIXTURE_H

#include "library.h"
#include "plugin_settings.h"
#include "recording_host.h"
#include "sim_control.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

namespace ovk::test {

class PluginTest : public ::testing::Test {
protected:
    // The engine variant and settings a test starts with; override to change them.
    virtual std::string Variant() const { return "full"; }
    virtual void Configure(Json::Value &settings) const { (void)settings; }
    virtual bool InitializeOnSetUp() const { return true; }

    void SetUp() override;
    void TearDown() override;

    // Rewrites the settings file (the plug-in reads it afresh where it reads settings).
    void WriteSettings(const Json::Value &settings);
    Json::Value DefaultSettings() const;
    // Health request that must load the engine.
    void LoadEngine();
    // Starts a provisioning session (API 2) that the engine, scripted for both
    // generations, numbers handle, as the caller that headers names: the plug-in lets
    // only that caller continue or end it. The start scripts stay until the next reset.
    void OpenSession(uint32_t handle, const std::string &headers = "",
                     const std::string &app = "app");
    std::string TokenDir() const { return dir.path() + "/keystead/OVK_tokens"; }

    TempDir dir;
    std::unique_ptr<SimControl> sim;
    std::unique_ptr<RecordingHost> host;
};

} // namespace ovk::test

#endif
