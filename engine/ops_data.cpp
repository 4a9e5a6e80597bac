// Raw data exchange with an applet: send, receive, and send with the answer
// collected in the same engine call.
#include "common/debug_log.h"
#include "engine/op_buffers.h"
#include "engine/operation.h"

#include <optional>
#include <string>

namespace ovk {
namespace {

// Data types whose command must carry at least one byte: sent without data they go
// out as the single byte 0x00.
// compat: 524 is not among them; the engine's commands of these types need a byte
constexpr uint16_t kOneByteDataTypes[] = {521, 522, 523, 525};

bool NeedsOneByte(int32_t type) {
    for (uint16_t t : kOneByteDataTypes)
        if (t == type)
            return true;
    return false;
}

struct DataParams {
    std::string appName;
    uint32_t session = 0;
    int32_t typeValue = 0; // the number the page sent, before the engine's 16 bits
    uint16_t type = 0;
    std::string last; // "b64data" or "expdatalen"
};

// The checks the three operations share, in their order; the first failure writes a
// parameter failure and gives nothing.
// A live provisioning session of another caller is refused like a bad parameter: its
// secure messages travel through data exchange too.
std::optional<DataParams> ReadDataParams(const OperationContext &context,
                                         const OperationInput &input, const char *lastKey,
                                         ParamMap &result) {
    const ParamMap m = input.Params();
    auto app = m.find("appname");
    auto session = m.find("sessionhandle");
    auto type = m.find("datatype");
    auto last = m.find(lastKey);
    if (m.empty() || app == m.end() || app->second.size() > kMaxAppNameChars ||
        session == m.end() || type == m.end() || last == m.end()) {
        WriteParameterFailure(result);
        return std::nullopt;
    }
    DataParams p;
    p.appName = app->second;
    p.session = static_cast<uint32_t>(ToLong32(session->second));
    p.typeValue = ToLong32(type->second);
    p.type = static_cast<uint16_t>(p.typeValue);
    p.last = last->second;
    if (!context.CheckForeignSession(p.session, input.origin, result))
        return std::nullopt;
    return p;
}

} // namespace

void TpxSendData(OperationContext &context, ParamMap &result, const OperationInput &input) {
    const EntryTable &e = context.Entries();
    if (!context.CheckEntryPoint(e.m_procAddrTPXSendData, result)) {
        // compat: tag "pTPX" and the goto-label text, as log readers match them
        DebugLog(context.LogEnabled(), "pTPX", "Load failed - goto EXIT_TPXSendData;\n");
        return;
    }
    context.CheckEntryPoint(e.m_procAddrTPX3SendData, result);
    std::optional<DataParams> p = ReadDataParams(context, input, "b64data", result);
    if (!p)
        return;
    DecodedBytes data = DecodeBase64Prefix(p->last);
    int32_t rc;
    if (context.IsTpx3Engine()) {
        // A generation-3 engine is only addressed through its instance entry point.
        if (!e.m_procAddrTPX3SendData) {
            SetPluginRet(result, PluginRet::MissingEntryPoint);
            return;
        }
        uint32_t instance = context.GetAppletInstance(p->appName.c_str());
        rc = e.m_procAddrTPX3SendData(instance, p->session, p->type, data.length, data.bytes.get());
    } else {
        rc = e.m_procAddrTPXSendData(p->appName.c_str(), p->session, p->type, data.length,
                                     data.bytes.get());
    }
    WriteEngineResult(result, rc);
    SetPluginRet(result, PluginRet::Ok);
}

void TpxReceiveData(OperationContext &context, ParamMap &result, const OperationInput &input) {
    const EntryTable &e = context.Entries();
    if (!context.CheckEntryPoint(e.m_procAddrTPXReceiveData, result))
        return;
    std::optional<DataParams> p = ReadDataParams(context, input, "expdatalen", result);
    if (!p)
        return;
    // compat: the whole capacity is allocated, the engine told its low 16 bits
    uint32_t capacity = static_cast<uint32_t>(ToLong32(p->last));
    std::unique_ptr<uint8_t[]> buffer = AllocateUnfilled(capacity);
    uint16_t length = EngineLength(capacity);
    int32_t rc =
        e.m_procAddrTPXReceiveData(p->appName.c_str(), p->session, p->type, &length, buffer.get());
    WriteEngineResult(result, rc);
    if (rc == 11) {
        result["requiredDataLen"] = NumberText(static_cast<uint32_t>(length));
    } else if (rc == 0 && length > 0) {
        result["b64Data"] = EncodeReceived(buffer.get(), capacity, length);
        SetPluginRet(result, PluginRet::Ok);
    }
}

void TpxSendAndReceiveData(OperationContext &context, ParamMap &result,
                           const OperationInput &input) {
    const EntryTable &e = context.Entries();
    if (!context.CheckEntryPoint(e.m_procAddrTPXSendAndReceiveData, result))
        return;
    std::optional<DataParams> p = ReadDataParams(context, input, "b64data", result);
    if (!p)
        return;
    DecodedBytes data = DecodeBase64Prefix(p->last);
    const uint8_t zeroByte = 0x00;
    const uint8_t *sendBytes = data.bytes.get();
    uint16_t sendLength = data.length;
    // The page's number decides, not its low 16 bits: 66057 is no command of these types.
    if (sendLength == 0 && NeedsOneByte(p->typeValue)) {
        sendBytes = &zeroByte;
        sendLength = 1;
    }
    // compat: no receive buffer, since no request parameter sizes one: an answer comes
    // back as 11 with "requiredDataLen"
    uint16_t receiveLength = 0;
    int32_t rc = e.m_procAddrTPXSendAndReceiveData(p->appName.c_str(), p->session, p->type,
                                                   sendLength, sendBytes, &receiveLength, nullptr);
    WriteEngineResult(result, rc);
    if (rc == 11) {
        result["requiredDataLen"] = NumberText(static_cast<uint32_t>(receiveLength));
    } else if (rc == 0) {
        // A length above 0 with success brings no bytes, since no buffer was offered.
        SetPluginRet(result, PluginRet::Ok);
    }
}

} // namespace ovk
