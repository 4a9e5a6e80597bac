// The request handler's engine library: loaded from the files rules/engine_files.h names,
// its entry points resolved into the handler's table.
#include "common/debug_log.h"
#include "engine/tpx_req_handler.h"
#include "platform/dynamic_library.h"
#include "rules/engine_files.h"
#include "rules/engine_version.h"

namespace ovk {

using rules::EngineLibraryPaths;
using rules::ReadEngineDir;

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
                        m_version = rules::GenerationOf(version);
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
