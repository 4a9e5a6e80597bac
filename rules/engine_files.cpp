#include "rules/engine_files.h"

#include "platform/path.h"
#include "platform/settings.h"
#include "platform/utf16.h"

#include <cstring>

namespace ovk::rules {
namespace {

// The path buffers count wide characters, so the bounds do too: a non-ASCII
// directory takes more bytes than characters.
void CutToWideChars(std::string &text, std::size_t limit) {
    std::u16string wide = platform::Utf8ToUtf16(text);
    if (wide.size() <= limit)
        return;
    wide.resize(limit);
    if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF)
        wide.pop_back(); // never keep half of a pair
    text = platform::Utf16ToUtf8(wide);
}

// Bounded append: the path buffers hold kEnginePathChars - 1 characters.
void AppendBounded(std::string &path, const std::string &text) {
    path += text;
    CutToWideChars(path, kEnginePathChars - 1);
}

} // namespace

std::optional<std::string> ReadEngineDir() {
    std::optional<std::string> dir = platform::ReadFileLocale();
    // The directory text ends at its first NUL, as a NUL-terminated value would.
    if (dir)
        dir->resize(std::strlen(dir->c_str()));
    return dir;
}

std::vector<std::string> EngineLibraryPaths(const std::string &dir) {
    std::string mainPath = FixInstallPath(dir, kEnginePathChars);
    // compat: a separator even after a trailing one; "dir//tpx64.dll" loads the same
    AppendBounded(mainPath, platform::kPathSeparator);
    std::string fallbackPath = mainPath;
    AppendBounded(mainPath, kEngineFileName);
    AppendBounded(fallbackPath, kEngineFallbackFileName);
    return {mainPath, fallbackPath};
}

std::string FixInstallPath(const std::string &dir, std::size_t size) {
    std::string text = dir;
    while (!text.empty()) {
        char c = text.back();
        if (c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\n' || c == '\r')
            text.pop_back();
        else
            break;
    }
    // compat: a directory text from a Windows machine still finds the 64-bit engine
    static const std::string kX86 = "Program Files (x86)\\";
    std::size_t at = text.find(kX86);
    if (at != std::string::npos)
        text.replace(at, kX86.size(), "Program Files\\");
    CutToWideChars(text, size);
    return text;
}

} // namespace ovk::rules
