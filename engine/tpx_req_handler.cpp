#include "engine/tpx_req_handler.h"

#include "common/debug_log.h"
#include "common/log_text.h"
#include "engine/operation.h"
#include "rules/engine_version.h"

#include <iterator>
#include <stdexcept>
#include <utility>

namespace ovk {
namespace {

// The engine results an end of provisioning is read by.
constexpr int32_t kEngineResultOk = 0;
// No open session of that handle for the applet addressed: the engine holds nothing
// (it never had it, dropped it from its table, or lost it with its instance).
constexpr int32_t kEngineResultNoSuchSession = 3;
// The session stays open for the retry with more room.
constexpr int32_t kEngineResultBufferTooSmall = 11;

} // namespace

// ResetInstances builds its replacement with the same bucket count and load factor; change both
// places together.
TpxReqHandler::TpxReqHandler() : m_appletInstances(kAppletInstanceBuckets) {
    m_appletInstances.max_load_factor(1.0f);
}

TpxReqHandler::~TpxReqHandler() {
    UnloadEngine();
}

ParamMap TpxReqHandler::ProcessRequest(const ParamMap &request, const uint8_t *body,
                                       uint32_t bodyLength, const char *origin) {
    ParamMap response;
    try {
        DebugLog(m_logEnabled, "TpxReq", "TpxReqHandler::ProcessRequest Enter");
        auto api = request.find("API");
        // compat: answered "TPX OP Failed" with an empty "pluginRetCode", status 200
        if (api == request.end())
            throw std::runtime_error("no operation number");
        // compat: atol rules: "API=" and "API=abc" select API 0, the engine start
        long number = ToLong32(api->second);
        const TpxOperation *op = FindTpxOperation(number);
        if (op) {
            response["success"] = "true";
            DebugLog(m_logEnabled, "TpxReq", "%s", op->name);
            try {
                OperationContext context(*this);
                const OperationInput input{body, bodyLength, origin};
                // The response is replaced only once RunOperation returns. If it throws, the
                // assignment never happens, so the handler below adds its code to a map that holds
                // just "success".
                response = RunOperation(context, op->frame,
                                        [&](ParamMap &result) { op->run(context, result, input); });
            } catch (...) {
                // compat: only "pluginRetCode" 13 and "success" are left; pages read 13 as
                // a failure inside the plug-in
                SetPluginRet(response, PluginRet::Failed);
            }
        } else {
            response["success"] = "true";
            DebugLog(m_logEnabled, "TpxReq", "Unknown TPX Req");
            SetPluginRet(response, PluginRet::UnknownOperation);
        }
    } catch (...) {
        // A throw inside an operation leaves "success" at "true"; "false" is for failures outside
        // it, such as a request without an API number.
        response["success"] = "false";
        response["msg"] = "TPX OP Failed";
    }
    // compat: the inserting lookup runs even with the log off; pages see the empty key
    DebugLog(m_logEnabled, "TpxReq", "ProcessReq return pluginRetCode %s",
             PluginRetOf(response).c_str());
    return response;
}

bool TpxReqHandler::IsTpx3Engine() {
    if (m_versionKnown && m_version == 0)
        return false;
    if (m_versionKnown && m_version >= 3)
        return true;
    // compat: a cached generation 1 or 2 is asked again at every call
    if (!m_entries.m_procAddrTPXGetVersion)
        return false;
    uint32_t version = 0;
    int32_t rc = m_entries.m_procAddrTPXGetVersion(&version);
    // compat: a failed query keeps the known flag: later tests answer false at once
    if (rc != 0) {
        m_version = 0;
        return false;
    }
    m_version = rules::GenerationOf(version);
    m_versionKnown = true;
    return m_version >= 3;
}

uint32_t TpxReqHandler::GetAppletInstance(const char *appName) {
    std::string name(appName ? appName : "");
    auto hit = m_appletInstances.find(name);
    if (hit != m_appletInstances.end())
        return hit->second;
    if (!m_hModule || !m_entries.m_procAddrTPX3StartInstance)
        return 0;
    uint32_t id = 0;
    int32_t rc = m_entries.m_procAddrTPX3StartInstance(name.c_str(), 0, 0, &id);
    // Only a successful start is remembered, so after a failure the next call for this name tries
    // again.
    if (rc == 0)
        m_appletInstances[name] = id;
    return id;
}

void TpxReqHandler::ResetInstances() {
    // Emptying returns the table to its initial bucket count.
    std::unordered_map<std::string, uint32_t> fresh(kAppletInstanceBuckets);
    fresh.max_load_factor(1.0f);
    m_appletInstances.swap(fresh);
}

void TpxReqHandler::ForgetInstances(const char *origin) {
    // Another caller's session goes on with the instance it was opened on; dropping its
    // entry would start a second instance for the applet under it.
    for (auto it = m_appletInstances.begin(); it != m_appletInstances.end();)
        it = m_provisioningSessions.InstanceUsedByAnother(it->second, origin)
                 ? std::next(it)
                 : m_appletInstances.erase(it);
    if (m_appletInstances.empty())
        ResetInstances();
}

int32_t TpxReqHandler::StopAppletInstance(uint32_t instanceId, const char *origin) {
    int32_t result = 10;
    // compat: every applet's instance is forgotten, not only the one stopped
    if (IsTpx3Engine())
        ForgetInstances(origin);
    // The last session on the instance stops it when it ends.
    if (m_provisioningSessions.InstanceUsedByAnother(instanceId, origin)) {
        DebugLog(m_logEnabled, "TpxReq",
                 "Applet instance %u kept - another caller's provisioning session uses it\n",
                 static_cast<unsigned>(instanceId));
        return result;
    }
    if (m_hModule && m_entries.m_procAddrTPX3StopInstance)
        result = m_entries.m_procAddrTPX3StopInstance(instanceId);
    return result;
}

// A null body is parsed as length 0, whatever bodyLength says.
ParamMap OperationInput::Params() const {
    return ParseBodyParams(reinterpret_cast<const char *>(body), body ? bodyLength : 0);
}

const EntryTable &OperationContext::Entries() const noexcept {
    return m_handler.m_entries;
}

bool OperationContext::LogEnabled() const noexcept {
    return m_handler.m_logEnabled;
}

// The engine is tested before the slot, so a request with nothing loaded gets NotLoaded rather
// than MissingEntryPoint. Success already writes Ok into the result.
bool OperationContext::CheckSlot(bool filled, ParamMap &result) const {
    if (!m_handler.m_hModule) {
        SetPluginRet(result, PluginRet::NotLoaded);
        return false;
    }
    if (!filled) {
        SetPluginRet(result, PluginRet::MissingEntryPoint);
        return false;
    }
    SetPluginRet(result, PluginRet::Ok);
    return true;
}

bool OperationContext::IsTpx3Engine() {
    return m_handler.IsTpx3Engine();
}

uint32_t OperationContext::GetAppletInstance(const char *appName) {
    return m_handler.GetAppletInstance(appName);
}

bool OperationContext::HasAppletInstance(const std::string &appName) const {
    return m_handler.m_appletInstances.find(appName) != m_handler.m_appletInstances.end();
}

int32_t OperationContext::StopAppletInstance(uint32_t instanceId, const char *origin) {
    return m_handler.StopAppletInstance(instanceId, origin);
}

bool OperationContext::MayStopInstance(uint32_t instanceId, const char *origin,
                                       ParamMap &result) const {
    if (!m_handler.m_provisioningSessions.InstanceUsedByAnother(instanceId, origin))
        return true;
    DebugLog(LogEnabled(), "TpxReq",
             "Applet instance stop refused - another caller's provisioning session uses it, "
             "origin \"%s\"\n",
             LogText(origin).c_str());
    SetPluginRet(result, PluginRet::InstanceInUse);
    result["msg"] = "applet instance in use by another caller";
    return false;
}

// Always returns false, so the two checks below can end in it after their own test.
bool OperationContext::RefuseSession(const char *origin, ParamMap &result) const {
    DebugLog(LogEnabled(), "TpxReq",
             "Provisioning session refused - not started by this caller, origin \"%s\"\n",
             LogText(origin).c_str());
    WriteParameterFailure(result);
    return false;
}

bool OperationContext::CheckProvisioningSession(uint32_t handle, const char *origin,
                                                ParamMap &result) const {
    return m_handler.m_provisioningSessions.StartedBy(handle, origin) ||
           RefuseSession(origin, result);
}

// A handle absent from the table passes here but is refused by CheckProvisioningSession. With
// handle 7 started by "a", both accept "a" and refuse "b"; with 9 never started, only this one
// accepts.
bool OperationContext::CheckForeignSession(uint32_t handle, const char *origin,
                                           ParamMap &result) const {
    return !m_handler.m_provisioningSessions.StartedByAnother(handle, origin) ||
           RefuseSession(origin, result);
}

bool OperationContext::MayStartProvisioning(const char *origin, ParamMap &result) const {
    if (m_handler.m_provisioningSessions.MayStart(origin))
        return true;
    DebugLog(LogEnabled(), "TpxReq",
             "Provisioning session refused - too many open for origin \"%s\"\n",
             LogText(origin).c_str());
    SetPluginRet(result, PluginRet::TooManySessions);
    result["msg"] = "too many open provisioning sessions";
    return false;
}

void OperationContext::SessionStarted(uint32_t handle, const char *origin,
                                      ProvisioningTarget target) {
    m_handler.m_provisioningSessions.Started(handle, origin, std::move(target));
}

void OperationContext::SessionEnded(uint32_t handle, const std::string &app,
                                    const std::optional<uint32_t> &instance,
                                    int32_t engineResult) noexcept {
    ProvisioningSessions &sessions = m_handler.m_provisioningSessions;
    // "No such session" frees the place only for an end that addressed what the session
    // was opened on: an engine answers it for a wrong applet too, and keeps the session.
    const bool gone =
        engineResult == kEngineResultOk ||
        (engineResult == kEngineResultNoSuchSession && sessions.OpenedOn(handle, app, instance));
    if (gone)
        sessions.Ended(handle);
    else if (engineResult != kEngineResultBufferTooSmall)
        sessions.EndFailed(handle);
}

void OperationContext::LogResult(const char *label, ParamMap &result) const {
    const ResultCodeTexts codes = ResultCodesOf(result);
    DebugLog(LogEnabled(), "pTPX", "%s:%s, %s\n", label, codes.plugin, codes.fn);
}

} // namespace ovk
