// Relay of the engine's secure (SVP) messages within a provisioning session. A
// generation-3 engine carries them as applet data of their own data type.
#include "common/debug_log.h"
#include "engine/op_buffers.h"
#include "engine/operation.h"
#include "engine/svp_text.h"

#include <string>

namespace ovk {
namespace {

// Goes only to the two TPX3 calls, with the same value for sending and receiving; the older entry
// points are dedicated to these messages and take no data type.
constexpr uint16_t kSvpDataType = 600;

} // namespace

// Decodes the page's Base64 text and hands the bytes to the engine, through TPX3_SendData on a
// generation-3 engine and TPX_ProcessSVPMessage otherwise. Only the engine's result code comes
// back; a reply message is fetched with TpxGetSVPMsg.
void TpxProcessSVPMsg(OperationContext &context, ParamMap &result, const OperationInput &input) {
    const EntryTable &e = context.Entries();
    const bool log = context.LogEnabled();
    // compat: both checks log the same goto-label text; log readers match it
    if (!context.CheckEntryPoint(e.m_procAddrTPXProcessSVPMessage, result)) {
        DebugLog(log, "TpxReq", "Load failed - goto EXIT_TPXProcessSVPMessage;\n");
        return;
    }
    // A miss here does not end the operation, because an engine of another generation is still
    // served by the entry point checked above.
    if (!context.CheckEntryPoint(e.m_procAddrTPX3SendData, result))
        DebugLog(log, "TpxReq", "Load failed - goto EXIT_TPXProcessSVPMessage;\n");

    const ParamMap m = input.Params();
    auto app = m.find("appname");
    auto session = m.find("sessionhandle");
    // The test for "b64data" is what keeps the m.at() lookup below from throwing.
    if (app == m.end() || session == m.end() || app->second.size() > kMaxAppNameChars ||
        m.find("b64data") == m.end()) {
        WriteParameterFailure(result);
        return;
    }
    const std::string &appName = app->second;
    // Converted just as ops_provisioning.cpp does it, so one handle text means the same session in
    // both places.
    uint32_t sess = static_cast<uint32_t>(ToLong32(session->second));
    // compat: only API 7 drops "\n" escapes; pages break their Base64 that way
    DecodedBytes message = DecodeBase64Prefix(StripEscapedNewlines(m.at("b64data")));
    // Nothing was decoded from an empty text: the engine gets no message address.
    const uint8_t *bytes = message.textChars > 0 ? message.bytes.get() : nullptr;

    // The generation is asked once either way; a refused session costs no engine call.
    if (!e.m_procAddrTPX3SendData && context.IsTpx3Engine()) {
        SetPluginRet(result, PluginRet::MissingEntryPoint);
        return;
    }
    if (!context.CheckProvisioningSession(sess, input.origin, result))
        return;
    int32_t rc;
    if (e.m_procAddrTPX3SendData && context.IsTpx3Engine()) {
        // The instance is not stopped after the call; EndProvisioning does that after its own
        // engine call.
        uint32_t instance = context.GetAppletInstance(appName.c_str());
        rc = e.m_procAddrTPX3SendData(instance, sess, kSvpDataType, message.length, bytes);
    } else {
        rc = e.m_procAddrTPXProcessSVPMessage(appName.c_str(), sess, message.length, bytes);
    }
    WriteEngineResult(result, rc);
    // Ok means the engine was reached, not that it accepted the message: a nonzero rc shows only
    // in "fnRetCode".
    SetPluginRet(result, PluginRet::Ok);
}

// Offers the engine a buffer of "expdatalen" bytes and returns what it fills in. If 100 bytes are
// offered and the engine answers 11 with length 300, the page gets "requiredDataLen" 300 and no
// data, and can ask again with more room.
void TpxGetSVPMsg(OperationContext &context, ParamMap &result, const OperationInput &input) {
    const EntryTable &e = context.Entries();
    const bool log = context.LogEnabled();
    if (!context.CheckEntryPoint(e.m_procAddrTPXGetSVPMessage, result)) {
        DebugLog(log, "TpxReq", "Load failed - m_procAddrTPXGetSVPMessage\n");
        return;
    }
    if (!context.CheckEntryPoint(e.m_procAddrTPX3ReceiveData, result))
        DebugLog(log, "TpxReq", "Load failed - m_procAddrTPX3ReceiveData\n");

    const ParamMap m = input.Params();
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
    // In and out: the engine reads the room offered and overwrites it with its own length, so
    // capacity is kept apart for the encoding below.
    uint16_t length = capacity;

    if (!e.m_procAddrTPX3ReceiveData && context.IsTpx3Engine()) {
        SetPluginRet(result, PluginRet::MissingEntryPoint);
        return;
    }
    if (!context.CheckProvisioningSession(sess, input.origin, result))
        return;
    int32_t rc;
    if (e.m_procAddrTPX3ReceiveData && context.IsTpx3Engine()) {
        uint32_t instance = context.GetAppletInstance(appName.c_str());
        rc = e.m_procAddrTPX3ReceiveData(instance, sess, kSvpDataType, &length, buffer.get());
    } else {
        rc = e.m_procAddrTPXGetSVPMessage(appName.c_str(), sess, &length, buffer.get());
    }
    WriteEngineResult(result, rc);
    SetPluginRet(result, PluginRet::Ok);
    // A result of 0 with length 0 adds no "b64Data" key, so an empty message shows as success
    // without data.
    if (rc == 11)
        result["requiredDataLen"] = NumberText(static_cast<uint32_t>(length));
    else if (rc == 0 && length > 0)
        result["b64Data"] = EncodeReceived(buffer.get(), capacity, length);
}

} // namespace ovk
