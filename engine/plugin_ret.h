// The two result codes every operation answers with: the plug-in's verdict and the
// engine's own result. This is the one place that writes their keys.
#ifndef OVK_ENGINE_PLUGIN_RET_H
#define OVK_ENGINE_PLUGIN_RET_H

#include "common/param_map.h"

#include <cstdint>
#include <string>
#include <utility>

namespace ovk {

// The plug-in's verdict; the numbers are what pages compare against.
enum class PluginRet {
    Ok = 0,                 // reached the engine (or passed its checks)
    NotLoaded = 10,         // no engine library loaded
    MissingEntryPoint = 11, // the library lacks an entry point the operation needs
    BadParameter = 12,      // a body parameter missing or invalid, or a foreign session
    Failed = 13,            // start value; failed inside the plug-in
    OutOfMemory = 14,       // a memory shortage, where the operation tells it apart
    TooManySessions = 15,   // the caller holds as many provisioning sessions as it may
    InstanceInUse = 17,     // another caller's provisioning session runs on the instance
    UnknownOperation = 23,  // no operation of that number
};

inline const char *PluginRetText(PluginRet code) {
    switch (code) {
    case PluginRet::Ok:
        return "0";
    case PluginRet::NotLoaded:
        return "10";
    case PluginRet::MissingEntryPoint:
        return "11";
    case PluginRet::BadParameter:
        return "12";
    case PluginRet::Failed:
        return "13";
    case PluginRet::OutOfMemory:
        return "14";
    case PluginRet::TooManySessions:
        return "15";
    case PluginRet::InstanceInUse:
        return "17";
    case PluginRet::UnknownOperation:
        return "23";
    }
    return "13";
}

inline constexpr const char *kPluginRetKey = "pluginRetCode";
inline constexpr const char *kFnRetKey = "fnRetCode";

inline void SetPluginRet(ParamMap &result, PluginRet code) {
    result[kPluginRetKey] = PluginRetText(code);
}

// The start of every operation's result: failed, engine not called.
inline ParamMap StartResult() {
    ParamMap result;
    // compat: every operation starts at 13 / 10; pages name these codes
    SetPluginRet(result, PluginRet::Failed);
    result[kFnRetKey] = "10";
    return result;
}

// The engine's result as a text of the operation's own number rule.
inline void SetFnRet(ParamMap &result, std::string text) {
    result[kFnRetKey] = std::move(text);
}

// The engine's result, read as unsigned.
inline void WriteEngineResult(ParamMap &result, int32_t rc) {
    SetFnRet(result, NumberText(static_cast<uint32_t>(rc)));
}

// A required parameter is missing or invalid.
inline void WriteParameterFailure(ParamMap &result) {
    // compat: 12 with "fnRetCode" 13, as pages read a parameter failure
    SetPluginRet(result, PluginRet::BadParameter);
    result[kFnRetKey] = "13";
}

// The verdict text, read with the inserting lookup: a map without one now holds it empty.
inline const std::string &PluginRetOf(ParamMap &result) {
    return result[kPluginRetKey];
}

// Both texts for a log line. Both inserting lookups come first: an insertion moves
// the map's entries, so the texts are taken only once neither can move again.
struct ResultCodeTexts {
    const char *plugin;
    const char *fn;
};
inline ResultCodeTexts ResultCodesOf(ParamMap &result) {
    result[kPluginRetKey];
    result[kFnRetKey];
    return {result.at(kPluginRetKey).c_str(), result.at(kFnRetKey).c_str()};
}

} // namespace ovk

#endif
