// Where a test puts the plug-in's settings: the settings file named by OVK_SETTINGS on
// Linux, the configuration key in the registry on Windows (written in-process).
#ifndef OVK_TESTS_SUPPORT_PLUGIN_SETTINGS_H
#define OVK_TESTS_SUPPORT_PLUGIN_SETTINGS_H

#include <json/value.h>

#include <string>

namespace ovk::test {

// settings: an object of members named as the plug-in reads them. file is where the
// Linux half writes them.
void ApplyPluginSettings(const std::string &file, const Json::Value &settings);
// No settings at all: the plug-in sees neither file nor key.
void ClearPluginSettings();
// Settings that cannot be found: file, which must not exist, named where the plug-in
// looks; on Windows no key.
void PointPluginSettingsAt(const std::string &file);

} // namespace ovk::test

#endif
