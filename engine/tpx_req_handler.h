// The one engine request handler: the loaded engine library, its entry table, the
// applet-instance cache, and the dispatcher that turns a data request into one
// engine operation.
#ifndef OVK_ENGINE_TPX_REQ_HANDLER_H
#define OVK_ENGINE_TPX_REQ_HANDLER_H

#include "common/param_map.h"
#include "engine/entry_table.h"
#include "engine/provisioning_sessions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace ovk {

inline constexpr std::size_t kAppletInstanceBuckets = 8;

class TpxReqHandler {
public:
    TpxReqHandler();
    ~TpxReqHandler();
    TpxReqHandler(const TpxReqHandler &) = delete;
    TpxReqHandler &operator=(const TpxReqHandler &) = delete;

    // Engine library loading.
    bool LoadEngine();
    void UnloadEngine();

    // The dispatcher: runs the operation the request's "API" names.
    ParamMap ProcessRequest(const ParamMap &request, const uint8_t *body, uint32_t bodyLength,
                            const char *origin);

    // The log switch, set from the settings by each engine load attempt.
    bool LogEnabled() const noexcept { return m_logEnabled; }

    // What the last load found, for looking at an engine library outside of requests:
    // the entry points resolved, and the generation when the engine reported one.
    const EntryTable &LoadedEntries() const noexcept { return m_entries; }
    std::optional<uint32_t> LoadedGeneration() const noexcept {
        return m_versionKnown ? std::optional<uint32_t>(m_version) : std::nullopt;
    }

private:
    // The operations work through this view of the handler.
    friend class OperationContext;

    // Engine generation and applet instances.
    bool IsTpx3Engine();
    uint32_t GetAppletInstance(const char *appName);
    // The stop at the end of a session that a request of origin ended. 10 when nothing was
    // called.
    int32_t StopAppletInstance(uint32_t instanceId, const char *origin);
    // Forgets the instances, except those that live sessions of other origins than origin
    // run on.
    void ForgetInstances(const char *origin);
    void ResetInstances();

    // Members, in this order.
    bool m_loaded = false;
    void *m_hModule = nullptr;
    bool m_versionKnown = false;
    uint32_t m_version = 0;
    // Applet name to the id of the instance started for it.
    std::unordered_map<std::string, uint32_t> m_appletInstances;
    EntryTable m_entries;
    bool m_logEnabled = false;
    // The provisioning sessions opened through this handler and who opened them.
    ProvisioningSessions m_provisioningSessions;
};

} // namespace ovk

#endif
