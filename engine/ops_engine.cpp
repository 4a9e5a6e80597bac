// The operations that wrap one engine call each: start, stop, version.
#include "common/debug_log.h"
#include "engine/tpx_req_handler.h"

namespace ovk {

ParamMap TpxReqHandler::TpxInit() {
    ParamMap result = StartResult();
    try {
        if (!CheckEntryPoint(m_entries.m_procAddrTPXInit, result)) {
            DebugLog(m_logEnabled, "TpxReq", "Load failed - m_procAddrTPXInit\n");
        } else {
            int32_t rc = m_entries.m_procAddrTPXInit();
            result["fnRetCode"] = NumberText(static_cast<uint32_t>(rc));
            result["pluginRetCode"] = "0";
        }
    } catch (...) {
        result["pluginRetCode"] = "13";
    }
    LogResult("Init", result);
    return result;
}

ParamMap TpxReqHandler::TpxDeInit() {
    ParamMap result = StartResult();
    try {
        if (!CheckEntryPoint(m_entries.m_procAddrTPXDeInit, result)) {
            DebugLog(m_logEnabled, "TpxReq", "Load failed - m_procAddrTPXDeInit\n");
        } else {
            int32_t rc = m_entries.m_procAddrTPXDeInit();
            result["fnRetCode"] = NumberText(static_cast<uint32_t>(rc));
            result["pluginRetCode"] = "0";
        }
    } catch (...) {
        result["pluginRetCode"] = "13";
    }
    LogResult("Deinit", result);
    return result;
}

ParamMap TpxReqHandler::TpxGetVersion(const ParamMap &) {
    ParamMap result = StartResult();
    try {
        if (!CheckEntryPoint(m_entries.m_procAddrTPXGetVersion, result)) {
            DebugLog(m_logEnabled, "TpxReq", "Load failed - m_procAddrTPXGetVersion\n");
        } else {
            uint32_t version = 0;
            int32_t rc = m_entries.m_procAddrTPXGetVersion(&version);
            result["fnRetCode"] = NumberText(static_cast<uint32_t>(rc));
            result["pluginRetCode"] = "0";
            result["version"] = NumberText(version);
        }
    } catch (...) {
        result["pluginRetCode"] = "13";
    }
    LogResult("GetVersion", result);
    return result;
}

} // namespace ovk
