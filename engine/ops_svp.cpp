// Relay of the engine's secure (SVP) messages within a provisioning session. A
// generation-3 engine carries them as applet data of their own data type.
#include "common/debug_log.h"
#include "engine/op_buffers.h"
#include "engine/op_frame.h"
#include "engine/svp_text.h"
#include "engine/tpx_req_handler.h"

#include <string>

namespace ovk {
namespace {

constexpr uint16_t kSvpDataType = 600;

void RunProcessSvp(TpxReqHandler &h, ParamMap &result, const uint8_t *body, uint32_t bodyLength,
                   const char *origin) {
    const EntryTable &e = h.m_entries;
    if (!h.CheckEntryPoint(e.m_procAddrTPXProcessSVPMessage, result)) {
        DebugLog(h.m_logEnabled, "TpxReq", "Load failed - goto EXIT_TPXProcessSVPMessage;\n");
        return;
    }
    if (!h.CheckEntryPoint(e.m_procAddrTPX3SendData, result))
        DebugLog(h.m_logEnabled, "TpxReq", "Load failed - goto EXIT_TPXProcessSVPMessage;\n");

    const ParamMap m = TpxReqHandler::ReadBody(body, bodyLength);
    auto app = m.find("appname");
    auto session = m.find("sessionhandle");
    if (app == m.end() || session == m.end() || app->second.size() > kMaxAppNameChars ||
        m.find("b64data") == m.end()) {
        WriteParameterFailure(result);
        return;
    }
    const std::string &appName = app->second;
    uint32_t sess = static_cast<uint32_t>(ToLong32(session->second));
    DecodedBytes message = DecodeBase64Prefix(StripEscapedNewlines(m.at("b64data")));
    // Nothing was decoded from an empty text: the engine gets no message address.
    const uint8_t *bytes = message.textChars > 0 ? message.bytes.get() : nullptr;

    // The generation is asked once either way; a refused session costs no engine call.
    if (!e.m_procAddrTPX3SendData && h.IsTpx3Engine()) {
        result["pluginRetCode"] = "11";
        return;
    }
    if (!h.CheckProvisioningSession(sess, origin, result))
        return;
    int32_t rc;
    if (e.m_procAddrTPX3SendData && h.IsTpx3Engine()) {
        uint32_t instance = h.GetAppletInstance(appName.c_str());
        rc = e.m_procAddrTPX3SendData(instance, sess, kSvpDataType, message.length, bytes);
    } else {
        rc = e.m_procAddrTPXProcessSVPMessage(appName.c_str(), sess, message.length, bytes);
    }
    WriteEngineResult(result, rc);
    result["pluginRetCode"] = "0";
}

void RunGetSvp(TpxReqHandler &h, ParamMap &result, const uint8_t *body, uint32_t bodyLength,
               const char *origin) {
    const EntryTable &e = h.m_entries;
    if (!h.CheckEntryPoint(e.m_procAddrTPXGetSVPMessage, result)) {
        DebugLog(h.m_logEnabled, "TpxReq", "Load failed - m_procAddrTPXGetSVPMessage\n");
        return;
    }
    if (!h.CheckEntryPoint(e.m_procAddrTPX3ReceiveData, result))
        DebugLog(h.m_logEnabled, "TpxReq", "Load failed - m_procAddrTPX3ReceiveData\n");

    const ParamMap m = TpxReqHandler::ReadBody(body, bodyLength);
    auto app = m.find("appname");
    auto session = m.find("sessionhandle");
    auto capacityText = m.find("expdatalen");
    if (app == m.end() || session == m.end() || capacityText == m.end() ||
        app->second.size() > kMaxAppNameChars) {
        WriteParameterFailure(result);
        return;
    }
    const std::string &appName = app->second;
    uint32_t sess = static_cast<uint32_t>(ToLong32(session->second));
    uint16_t capacity = EngineLength(static_cast<uint32_t>(ToLong32(capacityText->second)));
    std::unique_ptr<uint8_t[]> buffer = AllocateUnfilled(capacity);
    uint16_t length = capacity;

    if (!e.m_procAddrTPX3ReceiveData && h.IsTpx3Engine()) {
        result["pluginRetCode"] = "11";
        return;
    }
    if (!h.CheckProvisioningSession(sess, origin, result))
        return;
    int32_t rc;
    if (e.m_procAddrTPX3ReceiveData && h.IsTpx3Engine()) {
        uint32_t instance = h.GetAppletInstance(appName.c_str());
        rc = e.m_procAddrTPX3ReceiveData(instance, sess, kSvpDataType, &length, buffer.get());
    } else {
        rc = e.m_procAddrTPXGetSVPMessage(appName.c_str(), sess, &length, buffer.get());
    }
    WriteEngineResult(result, rc);
    result["pluginRetCode"] = "0";
    if (rc == 11)
        result["requiredDataLen"] = NumberText(static_cast<uint32_t>(length));
    else if (rc == 0 && length > 0)
        result["b64Data"] = EncodeReceived(buffer.get(), capacity, length);
}

} // namespace

ParamMap TpxReqHandler::TpxProcessSVPMsg(const ParamMap &, const uint8_t *body, uint32_t bodyLength,
                                         const char *origin) {
    return RunFramed(*this, "ProcessSVP", body, bodyLength, RunProcessSvp, origin);
}

ParamMap TpxReqHandler::TpxGetSVPMsg(const ParamMap &, const uint8_t *body, uint32_t bodyLength,
                                     const char *origin) {
    return RunFramed(*this, "GetSVP", body, bodyLength, RunGetSvp, origin);
}

} // namespace ovk
