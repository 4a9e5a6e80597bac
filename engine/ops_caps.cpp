// Capability records and applet instances.
#include "common/debug_log.h"
#include "engine/op_buffers.h"
#include "engine/op_frame.h"
#include "engine/tpx_req_handler.h"

#include <string>

namespace ovk {
namespace {

void RunGetCaps(TpxReqHandler &h, ParamMap &result, const uint8_t *body, uint32_t bodyLength) {
    const EntryTable &e = h.m_entries;
    // Engines built for one-time passwords only offer the 16-bit variant.
    bool full = h.CheckEntryPoint(e.m_procAddrTPXGetCapabilities, result);
    if (!full && !h.CheckEntryPoint(e.m_procAddrTPXGetOTPCapabilities, result))
        return;

    const ParamMap m = TpxReqHandler::ReadBody(body, bodyLength);
    auto app = m.find("appname");
    auto capacityText = m.find("expdatalen");
    auto typeText = m.find("datatype");
    if (m.empty() || app == m.end() || capacityText == m.end() || typeText == m.end() ||
        app->second.size() > kMaxAppNameChars) {
        WriteParameterFailure(result);
        return;
    }
    result["pluginRetCode"] = "0";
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
        result["pluginRetCode"] = "0";
    }
}

} // namespace

ParamMap TpxReqHandler::TpxGetCaps(const ParamMap &, const uint8_t *body, uint32_t bodyLength) {
    return RunFramed(*this, "GetOTPCaps", body, bodyLength, RunGetCaps);
}

ParamMap TpxReqHandler::TpxGetInstanceId(const ParamMap &, const uint8_t *body,
                                         uint32_t bodyLength) {
    ParamMap result = StartResult();
    try {
        // The whole body, unparsed, is the applet name; it ends at a NUL as the
        // engine reads it.
        std::string text =
            body ? std::string(reinterpret_cast<const char *>(body), bodyLength) : std::string();
        const std::string appName(text.c_str());
        if (IsTpx3Engine()) {
            uint32_t id = GetAppletInstance(appName.c_str());
            result["fnRetCode"] = "0";
            result["pluginRetCode"] = "0";
            // Only an instance that is cached was obtained (a failed start caches
            // nothing). Written as the signed 32-bit value, all digits, because that
            // is how the stop operation reads an instance id back.
            if (m_appletInstances.find(appName) != m_appletInstances.end())
                result["instanceId"] = Int64Text(static_cast<int32_t>(id));
        }
    } catch (...) {
        result["pluginRetCode"] = "13";
    }
    LogResult("GetAppletInstanceId", result);
    return result;
}

ParamMap TpxReqHandler::TpxStopInstance(const ParamMap &, const uint8_t *body,
                                        uint32_t bodyLength) {
    ParamMap result = StartResult();
    try {
        if (CheckEntryPoint(m_entries.m_procAddrTPX3StopInstance, result)) {
            const ParamMap m = ReadBody(body, bodyLength);
            int32_t id = ToLong32(m.at("instanceid"));
            int32_t rc = m_entries.m_procAddrTPX3StopInstance(static_cast<uint32_t>(id));
            WriteEngineResult(result, rc);
            result["instanceId"] = NumberText(id);
            // The cache keeps the stopped id: a page that stops an instance and goes on
            // with the same applet name addresses that id, as callers already expect.
        }
    } catch (...) {
        result["pluginRetCode"] = "13";
    }
    LogResult("StopInstance", result);
    return result;
}

} // namespace ovk
