#include "engine/engine_loader.h"

#include "common/debug_log.h"
#include "engine/tpx_req_handler.h"
#include "platform/dynamic_library.h"
#include "platform/path.h"
#include "platform/settings.h"
#include "platform/utf16.h"

#include <cstring>

namespace ovk {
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

bool TpxReqHandler::LoadEngine() {
    if (m_loaded)
        return true;
    try {
        // compat: without FILELOCALE the log level is not read; the log stays as it was
        auto dir = ReadEngineDir();
        if (!dir)
            return false;
        void *module = nullptr;
        for (const std::string &path : EngineLibraryPaths(*dir)) {
            module = platform::OpenLibrary(path);
            if (module)
                break;
        }
        m_hModule = module;
        if (module) {
#define OVK_RESOLVE(name, slot, parameters)                                                        \
    m_entries.m_procAddr##slot = reinterpret_cast<name##_t>(platform::FindSymbol(module, #name));
            OVK_TPX_ENTRY_POINTS(OVK_RESOLVE)
#undef OVK_RESOLVE
            m_loaded = true;
            if (m_entries.m_procAddrTPXGetVersion) {
                // An engine written in C++ can let an exception out of its version query;
                // that only leaves the generation unknown, the engine stays loaded.
                try {
                    uint32_t version = 0;
                    int32_t rc = m_entries.m_procAddrTPXGetVersion(&version);
                    if (rc == 0) {
                        m_versionKnown = true;
                        m_version = version & 0xFF;
                    } else {
                        m_versionKnown = false;
                        m_version = 0;
                    }
                } catch (...) {
                    m_versionKnown = false;
                    m_version = 0;
                }
            }
        }
        int32_t level = ReadLogLevel();
        if (level > 0) {
            m_logEnabled = true;
            g_logEnabled.store(true);
        } else {
            // compat: level 0 stops the handler's log only; the event log stays on once on
            m_logEnabled = false;
        }
        return m_loaded;
    } catch (...) {
        m_loaded = false;
        return false;
    }
}

void TpxReqHandler::UnloadEngine() {
    if (m_hModule)
        platform::CloseLibrary(m_hModule);
    m_loaded = false;
    m_hModule = nullptr;
    m_versionKnown = false;
    m_version = 0;
    m_entries = EntryTable{};
    // Sessions die with the engine that held them.
    m_provisioningSessions.Clear();
}

} // namespace ovk
