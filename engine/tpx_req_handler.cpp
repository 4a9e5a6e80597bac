#include "engine/tpx_req_handler.h"

#include "common/debug_log.h"
#include "common/log_text.h"
#include "engine/op_frame.h"

#include <stdexcept>

namespace ovk {

TpxReqHandler::TpxReqHandler() : m_appletInstances(kAppletInstanceBuckets) {
    m_appletInstances.max_load_factor(1.0f);
}

TpxReqHandler::~TpxReqHandler() {
    UnloadEngine();
}

ParamMap TpxReqHandler::StartResult() {
    ParamMap result;
    result["pluginRetCode"] = "13";
    result["fnRetCode"] = "10";
    return result;
}

void TpxReqHandler::LogResult(const char *label, ParamMap &result) const {
    // Both inserting lookups first: an insertion moves the map's entries, so the texts
    // are taken only once neither can move again.
    result["pluginRetCode"];
    result["fnRetCode"];
    DebugLog(m_logEnabled, "pTPX", "%s:%s, %s\n", label, result.at("pluginRetCode").c_str(),
             result.at("fnRetCode").c_str());
}

ParamMap TpxReqHandler::ReadBody(const uint8_t *body, uint32_t bodyLength) {
    return ParseBodyParams(reinterpret_cast<const char *>(body), body ? bodyLength : 0);
}

bool TpxReqHandler::CheckEntryPresent(bool present, ParamMap &result) const {
    if (!m_hModule) {
        result["pluginRetCode"] = "10";
        return false;
    }
    if (!present) {
        result["pluginRetCode"] = "11";
        return false;
    }
    result["pluginRetCode"] = "0";
    return true;
}

bool TpxReqHandler::RefuseSession(const char *origin, ParamMap &result) const {
    DebugLog(m_logEnabled, "TpxReq",
             "Provisioning session refused - not started by this caller, origin \"%s\"\n",
             LogText(origin).c_str());
    WriteParameterFailure(result);
    return false;
}

bool TpxReqHandler::CheckProvisioningSession(uint32_t handle, const char *origin,
                                             ParamMap &result) const {
    return m_provisioningSessions.StartedBy(handle, origin) || RefuseSession(origin, result);
}

bool TpxReqHandler::CheckForeignSession(uint32_t handle, const char *origin,
                                        ParamMap &result) const {
    return !m_provisioningSessions.StartedByAnother(handle, origin) ||
           RefuseSession(origin, result);
}

ParamMap TpxReqHandler::ProcessRequest(ParamMap request, const uint8_t *body, uint32_t bodyLength,
                                       const char *origin) {
    ParamMap response;
    try {
        DebugLog(m_logEnabled, "TpxReq", "TpxReqHandler::ProcessRequest Enter");
        auto api = request.find("API");
        if (api == request.end())
            throw std::runtime_error("no operation number");
        long number = ToLong32(api->second);
        const TpxOperation *op = FindTpxOperation(number);
        if (op) {
            response["success"] = "true";
            DebugLog(m_logEnabled, "TpxReq", "%s", op->label);
            try {
                ParamMap copy = request;
                response = op->run(*this, copy, body, bodyLength, origin);
            } catch (...) {
                response["pluginRetCode"] = "13";
            }
        } else {
            response["success"] = "true";
            DebugLog(m_logEnabled, "TpxReq", "Unknown TPX Req");
            response["pluginRetCode"] = "23";
        }
    } catch (...) {
        response["success"] = "false";
        response["msg"] = "TPX OP Failed";
    }
    // The inserting lookup: a response without the key now holds it empty.
    DebugLog(m_logEnabled, "TpxReq", "ProcessReq return pluginRetCode %s",
             response["pluginRetCode"].c_str());
    return response;
}

bool TpxReqHandler::IsTpx3Engine() {
    if (m_versionKnown && m_version == 0)
        return false;
    if (m_versionKnown && m_version >= 3)
        return true;
    if (!m_entries.m_procAddrTPXGetVersion)
        return false;
    uint32_t version = 0;
    int32_t rc = m_entries.m_procAddrTPXGetVersion(&version);
    if (rc != 0) {
        m_version = 0;
        return false;
    }
    m_version = version & 0xFF;
    m_versionKnown = true;
    return m_version >= 3;
}

uint32_t TpxReqHandler::GetAppletInstance(const char *appName) {
    std::string name(appName ? appName : "");
    auto hit = m_appletInstances.find(name);
    if (hit != m_appletInstances.end())
        return hit->second.id;
    ParamMap scratch;
    if (!CheckEntryPoint(m_entries.m_procAddrTPX3StartInstance, scratch))
        return 0;
    uint32_t id = 0;
    int32_t rc = m_entries.m_procAddrTPX3StartInstance(name.c_str(), 0, 0, &id);
    if (rc == 0)
        m_appletInstances[name] = AppletInstanceRecord{id, 0};
    return id;
}

void TpxReqHandler::ResetInstances() {
    // Emptying returns the table to its initial bucket count.
    std::unordered_map<std::string, AppletInstanceRecord> fresh(kAppletInstanceBuckets);
    fresh.max_load_factor(1.0f);
    m_appletInstances.swap(fresh);
}

int32_t TpxReqHandler::StopAppletInstance(uint32_t instanceId) {
    int32_t result = 10;
    if (IsTpx3Engine())
        ResetInstances();
    ParamMap scratch;
    if (CheckEntryPoint(m_entries.m_procAddrTPX3StopInstance, scratch))
        result = m_entries.m_procAddrTPX3StopInstance(instanceId);
    return result;
}

} // namespace ovk
