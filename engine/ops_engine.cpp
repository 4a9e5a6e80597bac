// The operations that wrap one engine call each: start, stop, version.
#include "common/debug_log.h"
#include "engine/operation.h"

namespace ovk {

namespace {

// Start and stop: one engine call without arguments, whose result is the answer's.
template <typename Call>
void RunBareCall(OperationContext &context, ParamMap &result, Call call, const char *slotName) {
    if (!context.CheckEntryPoint(call, result)) {
        DebugLog(context.LogEnabled(), "TpxReq", "Load failed - %s\n", slotName);
        return;
    }
    WriteEngineResult(result, call());
    SetPluginRet(result, PluginRet::Ok);
}

} // namespace

void TpxInit(OperationContext &context, ParamMap &result, const OperationInput &) {
    RunBareCall(context, result, context.Entries().m_procAddrTPXInit, "m_procAddrTPXInit");
}

void TpxDeInit(OperationContext &context, ParamMap &result, const OperationInput &) {
    RunBareCall(context, result, context.Entries().m_procAddrTPXDeInit, "m_procAddrTPXDeInit");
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
