// The one engine request handler: the loaded engine library, its entry table, the
// applet-instance cache, and the dispatcher that turns a data request into one
// engine operation.
#ifndef OVK_ENGINE_TPX_REQ_HANDLER_H
#define OVK_ENGINE_TPX_REQ_HANDLER_H

#include "common/param_map.h"
#include "engine/entry_table.h"
#include "engine/provisioning_sessions.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace ovk {

struct AppletInstanceRecord {
    uint32_t id = 0;
    uint8_t flag = 0;
};

inline constexpr std::size_t kAppletInstanceBuckets = 8;
inline constexpr std::size_t kMaxAppNameChars = 512;

class TpxReqHandler {
public:
    TpxReqHandler();
    ~TpxReqHandler();
    TpxReqHandler(const TpxReqHandler &) = delete;
    TpxReqHandler &operator=(const TpxReqHandler &) = delete;

    // Engine library loading.
    bool LoadEngine();
    void UnloadEngine();

    // The dispatcher.
    ParamMap ProcessRequest(ParamMap request, const uint8_t *body, uint32_t bodyLength,
                            const char *origin);

    // True when the library is loaded and the slot (a member of m_entries) filled; writes
    // "pluginRetCode".
    template <typename Slot> bool CheckEntryPoint(Slot slot, ParamMap &result) const {
        static_assert(std::is_pointer_v<Slot> && std::is_function_v<std::remove_pointer_t<Slot>>,
                      "CheckEntryPoint takes a slot of the entry table");
        return CheckEntryPresent(slot != nullptr, result);
    }
    // True when a request of origin started the provisioning session handle; otherwise
    // writes "12" / "13" and logs the refusal.
    bool CheckProvisioningSession(uint32_t handle, const char *origin, ParamMap &result) const;
    // For data exchange, which also runs outside provisioning sessions (handle 0, card
    // taps): false, with "12"/"13" and a log line, only when handle is a live session of
    // another caller.
    bool CheckForeignSession(uint32_t handle, const char *origin, ParamMap &result) const;

    // Engine generation and applet instances.
    bool IsTpx3Engine();
    uint32_t GetAppletInstance(const char *appName);
    int32_t StopAppletInstance(uint32_t instanceId);

    // Operations: each returns its result map.
    ParamMap TpxInit();
    ParamMap TpxDeInit();
    ParamMap TpxGetVersion(const ParamMap &request);
    ParamMap TpxStartProv(const ParamMap &request, const uint8_t *body, uint32_t bodyLength,
                          const char *origin);
    ParamMap TpxEndProv(const ParamMap &request, const uint8_t *body, uint32_t bodyLength,
                        const char *origin);
    ParamMap TpxEndProvDomainBind(const ParamMap &request, const uint8_t *body, uint32_t bodyLength,
                                  const char *origin);
    ParamMap TpxSendData(const ParamMap &request, const uint8_t *body, uint32_t bodyLength,
                         const char *origin);
    ParamMap TpxReceiveData(const ParamMap &request, const uint8_t *body, uint32_t bodyLength,
                            const char *origin);
    ParamMap TpxProcessSVPMsg(const ParamMap &request, const uint8_t *body, uint32_t bodyLength,
                              const char *origin);
    ParamMap TpxGetSVPMsg(const ParamMap &request, const uint8_t *body, uint32_t bodyLength,
                          const char *origin);
    ParamMap TpxSendAndReceiveData(const ParamMap &request, const uint8_t *body,
                                   uint32_t bodyLength, const char *origin);
    ParamMap TpxGetCaps(const ParamMap &request, const uint8_t *body, uint32_t bodyLength);
    ParamMap TpxInstall(const ParamMap &request, const uint8_t *body, uint32_t bodyLength);
    ParamMap TpxUninstall(const ParamMap &request, const uint8_t *body, uint32_t bodyLength);
    ParamMap TpxGetOTP(const ParamMap &request, const uint8_t *body, uint32_t bodyLength,
                       const char *origin);
    ParamMap TpxGetInstanceId(const ParamMap &request, const uint8_t *body, uint32_t bodyLength);
    ParamMap TpxStopInstance(const ParamMap &request, const uint8_t *body, uint32_t bodyLength);
    ParamMap EnableNFCEvents(const ParamMap &request, const uint8_t *body, uint32_t bodyLength);
    ParamMap DisableNFCEvents(const ParamMap &request, const uint8_t *body, uint32_t bodyLength);

    // Members, in this order.
    bool m_loaded = false;
    void *m_hModule = nullptr;
    bool m_versionKnown = false;
    uint32_t m_version = 0;
    std::unordered_map<std::string, AppletInstanceRecord> m_appletInstances;
    EntryTable m_entries;
    uint32_t m_nfcSessionId = 0;
    bool m_logEnabled = false;
    // The provisioning sessions opened through this handler and who opened them.
    ProvisioningSessions m_provisioningSessions;

    // The operation frame's pieces shared by every operation.
    static ParamMap StartResult();
    void LogResult(const char *label, ParamMap &result) const;
    static ParamMap ReadBody(const uint8_t *body, uint32_t bodyLength);

private:
    bool CheckEntryPresent(bool present, ParamMap &result) const;
    void ResetInstances();
    // Logs the refusal of a session handle and writes "12"/"13"; always false.
    bool RefuseSession(const char *origin, ParamMap &result) const;
};

// One row of the operation table: "API" number, log label, handler.
struct TpxOperation {
    long api;
    const char *label;
    ParamMap (*run)(TpxReqHandler &, const ParamMap &request, const uint8_t *body,
                    uint32_t bodyLength, const char *origin);
};

// Null for an unknown number.
const TpxOperation *FindTpxOperation(long api);

} // namespace ovk

#endif
