// Capability records and applet instances.
#include "common/debug_log.h"
#include "engine/op_buffers.h"
#include "engine/operation.h"

#include <string>

namespace ovk {

void TpxGetCaps(OperationContext &context, ParamMap &result, const OperationInput &input) {
    const EntryTable &e = context.Entries();
    // compat: the full entry point first, then the 16-bit one that engines built for
    // one-time passwords only offer
    bool full = context.CheckEntryPoint(e.m_procAddrTPXGetCapabilities, result);
    if (!full && !context.CheckEntryPoint(e.m_procAddrTPXGetOTPCapabilities, result))
        return;

    const ParamMap m = input.Params();
    auto app = m.find("appname");
    auto capacityText = m.find("expdatalen");
    auto typeText = m.find("datatype");
    if (m.empty() || app == m.end() || capacityText == m.end() || typeText == m.end() ||
        app->second.size() > kMaxAppNameChars) {
        WriteParameterFailure(result);
        return;
    }
    SetPluginRet(result, PluginRet::Ok);
    const std::string &appName = app->second;
    uint32_t capacity = static_cast<uint32_t>(ToLong32(capacityText->second));
    uint16_t type = static_cast<uint16_t>(ToLong32(typeText->second));
    std::unique_ptr<uint8_t[]> buffer = AllocateUnfilled(capacity);

    int32_t rc;
    uint32_t reported;
    if (full) {
        uint32_t length = capacity;
        rc = e.m_procAddrTPXGetCapabilities(appName.c_str(), type, &length, buffer.get());
        reported = length;
    } else {
        uint16_t length = EngineLength(capacity);
        rc = e.m_procAddrTPXGetOTPCapabilities(appName.c_str(), type, &length, buffer.get());
        reported = length;
    }
    WriteEngineResult(result, rc);
    if (rc == 11) {
        result["requiredDataLen"] = NumberText(reported);
    } else if (rc == 0 && reported > 0) {
        result["b64Data"] = EncodeReceived(buffer.get(), capacity, reported);
        SetPluginRet(result, PluginRet::Ok);
    }
}

void TpxGetInstanceId(OperationContext &context, ParamMap &result, const OperationInput &input) {
    // compat: the raw body is the applet name, not JSON; pages send it bare. It ends at a
    // NUL as the engine reads it.
    std::string text =
        input.body ? std::string(reinterpret_cast<const char *>(input.body), input.bodyLength)
                   : std::string();
    const std::string appName(text.c_str());
    // compat: below generation 3 the start values 13 / 10 are the answer
    if (!context.IsTpx3Engine())
        return;
    uint32_t id = context.GetAppletInstance(appName.c_str());
    WriteEngineResult(result, 0);
    SetPluginRet(result, PluginRet::Ok);
    // Only an instance that is cached was obtained (a failed start caches nothing).
    // Written as the signed 32-bit value, all digits, because that is how the stop
    // operation reads an instance id back.
    if (context.HasAppletInstance(appName))
        result["instanceId"] = Int64Text(static_cast<int32_t>(id));
}

void TpxStopInstance(OperationContext &context, ParamMap &result, const OperationInput &input) {
    TPX3_StopInstance_t stop = context.Entries().m_procAddrTPX3StopInstance;
    if (!context.CheckEntryPoint(stop, result))
        return;
    const ParamMap m = input.Params();
    // compat: "instanceid" in, "instanceId" out; a missing key answers 13, not 12
    int32_t id = ToLong32(m.at("instanceid"));
    if (!context.MayStopInstance(static_cast<uint32_t>(id), input.origin, result))
        return;
    WriteEngineResult(result, stop(static_cast<uint32_t>(id)));
    result["instanceId"] = NumberText(id);
    // compat: the cache keeps the stopped id: a page that stops an instance and goes on
    // with the same applet name addresses that id, as callers already expect.
}

} // namespace ovk
