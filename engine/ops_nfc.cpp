// NFC card events: registration with the engine, deregistration, and the callback
// that turns each engine event into an event text and a data text for the publisher.
#include "engine/nfc_events.h"

#include "common/base64.h"
#include "common/debug_log.h"
#include "common/log_text.h"
#include "engine/operation.h"
#include "engine/tpx_req_handler.h"

#include <cstring>
#include <new>

namespace ovk {

NfcAppName g_nfcAppName;
std::atomic<EventCallback> g_engineEventForward{nullptr};

bool NfcAppName::Store(const std::string &name) {
    if (name.size() >= kNfcAppNameBytes)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::memset(m_name, 0, sizeof m_name);
    std::memcpy(m_name, name.data(), name.size());
    return true;
}

void NfcAppName::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::memset(m_name, 0, sizeof m_name);
}

std::string NfcAppName::Load() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::string(m_name);
}

namespace {

constexpr const char *kTag = "TpxReq";

uint16_t ReadUInt16(const uint8_t *bytes) {
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

uint32_t ReadUInt32(const uint8_t *bytes) {
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

const char *CardErrorText(uint16_t error) {
    switch (error) {
    case 257:
        return "NFCEventCBFunc: error event with ret %d, CardInfo/Data is too big to fit into "
               "internal buffer\n";
    case 258:
        return "NFCEventCBFunc: error event with ret %d, CardInfo data read upon detection is "
               "found to be invalid\n";
    case 259:
        return "NFCEventCBFunc: error event with ret %d, CardData read upon completion of card "
               "processing is found to be invalid\n";
    case 260:
        return "NFCEventCBFunc: error event with ret %d, Card operation failed due to loss of "
               "NFC radio ownership by applet\n";
    default:
        // compat: misspelt as the engine's own text; log readers match it
        return "NFCEventCBFunc: error event with ret %d, Error unknonw\n";
    }
}

// One log line (two for a card error) naming the event.
void LogEventCode(bool log, uint16_t code, uint8_t argument0, uint8_t argument1) {
    switch (code) {
    case kNfcCardDetected:
        // compat: blank before ':' and the other spacing are the texts log readers match
        DebugLog(log, kTag, "NFCEventCBFunc : card detect event is called\n");
        break;
    case kNfcCardProcessed:
        DebugLog(log, kTag, "NFCEventCBFunc: card process event has been called\n");
        break;
    case kNfcCardTimeout:
        DebugLog(log, kTag, "NFCEventCBFunc: card timeout event has been called\n");
        break;
    case kNfcCardInProgress:
        DebugLog(log, kTag, "NFCEventCBFunc: card operation in progress - %02X %02X\n", argument0,
                 argument1);
        break;
    case kNfcCardError: {
        DebugLog(log, kTag, "NFCEventCBFunc: card error detected event has been called\n");
        uint16_t error = static_cast<uint16_t>((argument0 << 8) | argument1);
        // Codes up to 255 come from the engine's applet loader.
        if (error <= 255) {
            // compat: no line end and no code, as log readers know the line
            DebugLog(log, kTag, "NFCEventCBFunc: ZOR error event returned");
        } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            DebugLog(log, kTag, CardErrorText(error), static_cast<int>(error));
#pragma GCC diagnostic pop
        }
        break;
    }
    default:
        DebugLog(log, kTag, "NFCEventCBFunc: unknown event has been called\n");
        break;
    }
}

void HandleNfcEvent(const char *app, uint32_t length, const uint8_t *data) {
    const bool log = g_logEnabled.load();
    // compat: trailing blanks kept here and in the NFC lines below; log readers match them
    DebugLog(log, kTag, "NFCEventCBFunc Enter \n");

    std::string registered = g_nfcAppName.Load();
    if (!app || registered != app) {
        // compat: misspelt as the engine's own text; log readers match it
        DebugLog(log, kTag, "NFCEventCBFunc - AppName mismatche registered %s, incoming %s",
                 LogText(registered).c_str(), LogText(app).c_str());
        return;
    }
    if (!data) {
        DebugLog(log, kTag, "NFCEventCBFunc - NFCpData IS NULL");
        return;
    }
    // The engine's block is only as long as it says: a block without a whole header
    // cannot be checked, and nothing past its end is read.
    if (length < kNfcEventHeaderBytes) {
        DebugLog(log, kTag, "NFCEventCBFunc - NFC event data too short (%u bytes)\n",
                 static_cast<unsigned>(length));
        return;
    }
    // compat: byte 0 of the block is not read; engines use it for their own purposes
    if (data[kNfcEventClassAt] != kNfcEventClass) {
        DebugLog(log, kTag, "NFCEventCBFunc - NFC event called by the wrong event type\n");
        return;
    }
    if (data[kNfcEventOwnerAt] != 0) {
        DebugLog(log, kTag, "NFCEventCBFunc - NFC event called by the wrong applet\n");
        return;
    }

    uint16_t code = ReadUInt16(data + kNfcEventCodeAt);
    // An argument the block does not carry reads as zero.
    uint8_t argument0 = length > kNfcEventArgumentAt ? data[kNfcEventArgumentAt] : 0;
    uint8_t argument1 = length > kNfcEventArgumentAt + 1 ? data[kNfcEventArgumentAt + 1] : 0;
    LogEventCode(log, code, argument0, argument1);

    // compat: every event that passes the checks goes out, unknown codes and card errors included,
    // as "nfcevent:<code>" and the whole block in Base64; pages parse that
    std::string eventText = "nfcevent:" + NumberText(static_cast<uint32_t>(code));
    EventCallback forward = g_engineEventForward.load();
    // compat: "LEave" as written, in both of its lines; log readers match it
    if (!forward) {
        DebugLog(log, kTag, "NFC Event callback - LEave");
        return;
    }
    DebugLog(log, kTag, "NFCEventCBFunc: invoking OVKPLUG wamp callback \n");
    DebugLog(log, kTag, "%s", eventText.c_str());
    std::string dataText = EncodeBase64Line(data, length);
    forward(registered.c_str(), static_cast<uint32_t>(eventText.size()), eventText.c_str(),
            dataText.c_str());
    DebugLog(log, kTag, "NFC Event callback - LEave");
}

} // namespace

void NFCEventCBFunc(const char *app, uint32_t length, const uint8_t *data) {
    // Called by the engine: nothing may escape into it.
    try {
        HandleNfcEvent(app, length, data);
    } catch (const std::exception &e) {
        DebugLog(g_logEnabled.load(), kTag, "NFCEventCBFunc - event dropped: %s\n",
                 LogText(e.what()).c_str());
    } catch (...) {
        DebugLog(g_logEnabled.load(), kTag, "NFCEventCBFunc - event dropped\n");
    }
}

void EnableNFCEvents(OperationContext &context, ParamMap &result, const OperationInput &input) {
    const EntryTable &e = context.Entries();
    const bool log = context.LogEnabled();
    // compat: logged before any check, tag "pTPX"; API 21 writes no closing line
    DebugLog(log, "pTPX", "%s\n", "RegisterCallback");
    if (!context.CheckEntryPoint(e.m_procAddrTPXRegisterEventCb, result))
        return;
    ParamMap params = input.Params();
    auto app = params.find("appname");
    // A name that does not fit the registered-name buffer is refused like a missing one.
    if (app == params.end() || !g_nfcAppName.Store(app->second)) {
        WriteParameterFailure(result);
        return;
    }
    const char *name = app->second.c_str();
    DebugLog(log, kTag, "NFC events registering for Appname %s", LogText(app->second).c_str());

    // compat: the initialisation is sent whatever the registration answered; the engine
    // expects it after every registration
    WriteEngineResult(result, e.m_procAddrTPXRegisterEventCb(name, &NFCEventCBFunc));
    if (!e.m_procAddrTPXSendAndReceiveData) {
        // Registered, but the engine cannot take the initialisation command.
        SetPluginRet(result, PluginRet::MissingEntryPoint);
        return;
    }

    uint8_t command[sizeof kNfcInitCommand];
    std::memcpy(command, kNfcInitCommand, sizeof command);
    uint8_t answer[kNfcSessionIdBytes] = {};
    uint16_t answerLength = kNfcSessionIdBytes;
    int32_t initialised = e.m_procAddrTPXSendAndReceiveData(name, 0, kNfcInitDataType,
                                                            static_cast<uint16_t>(sizeof command),
                                                            command, &answerLength, answer);
    if (initialised != 0)
        return;

    DebugLog(log, kTag, "OVKPLUG - NFC init successful \n");
    const uint32_t sessionId = ReadUInt32(answer);
    // compat: printed signed though the id is unsigned; log readers match it
    DebugLog(log, kTag, "OVKPLUG - NFC sessionId %d\n", static_cast<int32_t>(sessionId));
    // The engine's result keeps the registration's: a failed registration is not
    // turned into success by a successful initialisation.
    SetPluginRet(result, PluginRet::Ok);
    // compat: all digits, not the %Lg form
    result["nfcSessionId"] = Int64Text(sessionId);
}

void DisableNFCEvents(OperationContext &context, ParamMap &result, const OperationInput &input) {
    TPX_UnregisterEventCb_t unregister = context.Entries().m_procAddrTPXUnregisterEventCb;
    if (!context.CheckEntryPoint(unregister, result))
        return;
    ParamMap params = input.Params();
    auto app = params.find("appname");
    if (app == params.end()) {
        WriteParameterFailure(result);
        return;
    }
    int32_t rc = unregister(app->second.c_str());
    // compat: clears the name whatever applet was named; API 22 logs nothing
    g_nfcAppName.Clear();
    WriteEngineResult(result, rc);
    SetPluginRet(result, PluginRet::Ok);
}

} // namespace ovk
