// The simulated engine's own settings: where it keeps its state (the sealing key, the
// installed applets, an optional config file) and which engine generation it plays.
//
//   state directory: $TPXSIM_STATE_DIR, else $XDG_STATE_HOME/ovk-sim, else
//                    $HOME/.local/state/ovk-sim
//   generation:      $TPXSIM_GENERATION (2 or 3), else "generation" in
//                    <state directory>/engine.json, else 2
#ifndef OVK_SIM_SIM_CONFIG_H
#define OVK_SIM_SIM_CONFIG_H

#include <cstdint>
#include <functional>
#include <string>

namespace tpxsim {

// compat: generation 2 unless asked otherwise; the demo page, the documented examples and
// the tests expect it
inline constexpr unsigned kDefaultGeneration = 2;
inline constexpr const char *kStateDirVariable = "TPXSIM_STATE_DIR";
inline constexpr const char *kGenerationVariable = "TPXSIM_GENERATION";
inline constexpr const char *kConfigFileName = "engine.json";
inline constexpr const char *kKeyFileName = "token.key";
inline constexpr const char *kInstalledFileName = "installed.json";
// An engine.json larger than this is not a config file.
inline constexpr std::size_t kMaxConfigFileBytes = 4096;

// Reads an environment variable; nullptr when unset. Tests pass their own.
using EnvLookup = std::function<const char *(const char *)>;
EnvLookup ProcessEnvironment();

// The state directory's path (not created). Throws std::runtime_error when none of
// the variables gives one.
std::string StateDirectory(const EnvLookup &env);

// Creates path and its missing ancestors with mode 0700. Throws std::runtime_error
// naming the directory that could not be made.
void EnsureDirectory(const std::string &path);

// The generation to play, and in warning why a setting was not usable (empty when
// all was well). Never throws for a bad setting: the engine then plays generation 2.
unsigned ConfiguredGeneration(const EnvLookup &env, std::string &warning);

// What TPX_GetVersion reports for a generation: the generation in the low byte.
inline constexpr uint32_t VersionOfGeneration(unsigned generation) {
    return 0x0300u | (generation & 0xffu);
}

} // namespace tpxsim

#endif
