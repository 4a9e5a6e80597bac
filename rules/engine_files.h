// Where the engine library is looked for, and how its directory text is cleaned: the
// plug-in loads it from there, and ovkctl examines the same files.
#ifndef OVK_RULES_ENGINE_FILES_H
#define OVK_RULES_ENGINE_FILES_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ovk::rules {

// compat: the engine's own file names, ".dll" on Linux too; installed engines use them
inline constexpr const char *kEngineFileName = "tpx64.dll";
inline constexpr const char *kEngineFallbackFileName = "otpTpx64.dll";
// Paths are built in buffers of this many characters (terminator included).
inline constexpr std::size_t kEnginePathChars = 256;

// The engine directory text from the settings, up to its first NUL, or nothing when it
// cannot be read.
std::optional<std::string> ReadEngineDir();

// The two files a load tries, in order, for the engine directory text dir: the cleaned
// directory, the path separator, and each file name, within the path buffers' size.
std::vector<std::string> EngineLibraryPaths(const std::string &dir);

// Drops trailing blanks, tabs, form feeds, vertical tabs, line feeds and carriage
// returns, maps the 32-bit program folder onto the 64-bit one, and cuts the text to
// size wide (UTF-16) characters.
std::string FixInstallPath(const std::string &dir, std::size_t size);

} // namespace ovk::rules

#endif
