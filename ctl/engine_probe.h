// Loads the engine as a host has the plug-in load it: the plug-in opened through its
// exports, sent a health request and asked the engine's version, in a child process, so
// that a broken library (one that crashes or hangs while loading) cannot take ovkctl down.
#ifndef OVKCTL_ENGINE_PROBE_H
#define OVKCTL_ENGINE_PROBE_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ctl/host_user.h"

namespace ovkctl {

struct EngineProbe {
    enum class Outcome { kLoaded, kNotLoaded, kCrashed, kTimedOut, kFailed };
    Outcome outcome = Outcome::kFailed;
    std::string library;                 // the file that loaded
    std::vector<std::string> loadErrors; // why each file that is there did not load
    std::optional<uint32_t> generation;  // as the engine reported it
    unsigned entryPoints = 0;            // resolved, of kEntryPointCount
    std::vector<std::string> missing;    // the names not resolved
    std::string detail;                  // the signal, or why the probe itself failed
};

inline constexpr std::chrono::seconds kEngineProbeTimeout{10};

// The number of entry points the plug-in resolves.
unsigned EntryPointCount();

// Loads the plug-in at pluginPath and has it load the engine at a health request, with the
// settings file the plug-in's readers are pointed at (plugin_settings.h). With runAs, the
// loading process takes that user's and group's rights (dropping every other group) before
// it loads anything. The process and whatever it starts are killed once timeout has passed.
EngineProbe ProbeEngine(const std::string &pluginPath,
                        std::chrono::seconds timeout = kEngineProbeTimeout,
                        const std::optional<HostUser> &runAs = std::nullopt);

} // namespace ovkctl

#endif
