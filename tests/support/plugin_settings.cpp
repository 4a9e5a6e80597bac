#include "plugin_settings.h"

#include "temp_dir.h"

#include <json/writer.h>

#include <cstdlib>

namespace ovk::test {

void ApplyPluginSettings(const std::string &file, const Json::Value &settings) {
    Json::StreamWriterBuilder builder;
    WriteFile(file, Json::writeString(builder, settings));
    setenv("OVK_SETTINGS", file.c_str(), 1);
}

void ClearPluginSettings() {
    unsetenv("OVK_SETTINGS");
}

void PointPluginSettingsAt(const std::string &file) {
    setenv("OVK_SETTINGS", file.c_str(), 1);
}

} // namespace ovk::test
