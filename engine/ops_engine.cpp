// The operations that wrap one engine call each: start, stop, version.
#include "common/debug_log.h"
#include "engine/operation.h"

namespace ovk {

void TpxInit(OperationContext &context, ParamMap &result, const OperationInput &) {
    TPX_Init_t init = context.Entries().m_procAddrTPXInit;
    if (!context.CheckEntryPoint(init, result)) {
        DebugLog(context.LogEnabled(), "TpxReq", "Load failed - m_procAddrTPXInit\n");
        return;
    }
    WriteEngineResult(result, init());
    SetPluginRet(result, PluginRet::Ok);
}

void TpxDeInit(OperationContext &context, ParamMap &result, const OperationInput &) {
    TPX_DeInit_t deInit = context.Entries().m_procAddrTPXDeInit;
    if (!context.CheckEntryPoint(deInit, result)) {
        DebugLog(context.LogEnabled(), "TpxReq", "Load failed - m_procAddrTPXDeInit\n");
        return;
    }
    WriteEngineResult(result, deInit());
    SetPluginRet(result, PluginRet::Ok);
}

void TpxGetVersion(OperationContext &context, ParamMap &result, const OperationInput &) {
    TPX_GetVersion_t getVersion = context.Entries().m_procAddrTPXGetVersion;
    if (!context.CheckEntryPoint(getVersion, result)) {
        DebugLog(context.LogEnabled(), "TpxReq", "Load failed - m_procAddrTPXGetVersion\n");
        return;
    }
    uint32_t version = 0;
    WriteEngineResult(result, getVersion(&version));
    SetPluginRet(result, PluginRet::Ok);
    // compat: the whole version value (770 for 0x0302), whatever the engine returned; the
    // cached generation stays
    result["version"] = NumberText(version);
}

} // namespace ovk
