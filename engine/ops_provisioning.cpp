// Provisioning sessions: start one, end one, and file the encrypted token it yields.
#include "common/base64.h"
#include "common/debug_log.h"
#include "engine/op_frame.h"
#include "engine/token_store.h"
#include "engine/tpx_req_handler.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace ovk {
namespace {

// The token buffer is wiped whichever way the operation ends. An empty offer still
// hands the engine a real address, as an allocation of no bytes gives one, so that
// it answers with the length it needs rather than refusing a missing buffer.
struct TokenBuffer {
    explicit TokenBuffer(uint16_t capacity) : bytes(capacity > 0 ? capacity : 1) {}
    ~TokenBuffer() { WipeTokenBytes(bytes); }
    TokenBuffer(const TokenBuffer &) = delete;
    TokenBuffer &operator=(const TokenBuffer &) = delete;
    std::vector<uint8_t> bytes;
};

// What the two ways of ending a session differ in.
struct EndProvStyle {
    bool logMissingEntryPoints;
    bool domainBinding; // number text, optional file name, filing by origin
};

bool TooLong(const std::string &appName) {
    return appName.size() > kMaxAppNameChars;
}

// Session handles are read like every number parameter (strtol, saturated at the signed
// 32-bit limits) so all operations agree on what a page's text means.
uint32_t SessionHandleParam(const std::string &text) {
    return static_cast<uint32_t>(ToLong32(text));
}

// An alternate domain becomes a directory name; a NUL inside would name a different
// directory from the one checked.
const char *DomainText(const std::string &text) {
    if (text.find('\0') != std::string::npos)
        throw CPluginException(kTokenBadName);
    return text.c_str();
}

void StartProvisioning(TpxReqHandler &h, const uint8_t *body, uint32_t bodyLength,
                       const char *origin, ParamMap &result) {
    if (!h.CheckEntryPoint(h.m_entries.m_procAddrTPXStartProvisioning, result)) {
        DebugLog(h.m_logEnabled, "TpxReq", "Load failed - m_procAddrTPXStartProvisioning\n");
        return;
    }
    const bool haveTpx3 = h.CheckEntryPoint(h.m_entries.m_procAddrTPX3StartProvisioning, result);
    if (!haveTpx3)
        DebugLog(h.m_logEnabled, "TpxReq", "Load failed - m_procAddrTPX3StartProvisioning\n");

    ParamMap params = TpxReqHandler::ReadBody(body, bodyLength);
    auto app = params.find("appname");
    if (app == params.end() || TooLong(app->second)) {
        WriteParameterFailure(result);
        return;
    }

    uint32_t session = 0;
    int32_t rc;
    if (h.IsTpx3Engine()) {
        if (!haveTpx3) {
            result["pluginRetCode"] = "11"; // nothing that could serve this engine
            return;
        }
        uint32_t instance = h.GetAppletInstance(app->second.c_str());
        rc = h.m_entries.m_procAddrTPX3StartProvisioning(instance, &session);
    } else {
        rc = h.m_entries.m_procAddrTPXStartProvisioning(app->second.c_str(), &session);
    }
    WriteEngineResult(result, rc);
    // Only a session the engine opened has a handle worth continuing.
    if (rc == 0)
        h.m_provisioningSessions.Started(session, origin);
    result["pluginRetCode"] = "0";
    result["sessionHandle"] = Int64Text(session);
}

void EndProvisioning(TpxReqHandler &h, const EndProvStyle &style, const uint8_t *body,
                     uint32_t bodyLength, const char *origin, ParamMap &result) {
    auto text = [&style](uint32_t value) {
        return style.domainBinding ? NumberText(value) : Int64Text(value);
    };

    if (!h.CheckEntryPoint(h.m_entries.m_procAddrTPXEndProvisioning, result)) {
        if (style.logMissingEntryPoints)
            DebugLog(h.m_logEnabled, "TpxReq", "Load failed - m_procAddrTPXEndProvisioning\n");
        return;
    }
    const bool haveTpx3 = h.CheckEntryPoint(h.m_entries.m_procAddrTPX3EndProvisioning, result);
    if (!haveTpx3 && style.logMissingEntryPoints)
        DebugLog(h.m_logEnabled, "TpxReq", "Load failed - m_procAddrTPX3EndProvisioning\n");

    ParamMap params = TpxReqHandler::ReadBody(body, bodyLength);
    const auto none = params.end();
    auto app = params.find("appname");
    auto session = params.find("sessionhandle");
    auto capacity = params.find("expenctokenlen");
    if (app == none || session == none || capacity == none) {
        WriteParameterFailure(result);
        return;
    }
    auto fileName = params.find("enctokenfilename");
    auto alternate = none;
    if (style.domainBinding) {
        auto binding = params.find("enabledomainbinding");
        if (binding != none)
            (void)ToLong32(binding->second); // accepted; it changes nothing
        alternate = params.find("alternatedomainname");
    }
    if (TooLong(app->second)) {
        WriteParameterFailure(result);
        return;
    }

    const uint32_t sessionHandle = SessionHandleParam(session->second);
    const uint16_t offered = static_cast<uint16_t>(ToLong32(capacity->second));
    TokenBuffer token(offered);
    uint16_t length = offered;
    // The generation is asked once either way; a refused session costs no engine call.
    if (!haveTpx3 && h.IsTpx3Engine()) {
        result["pluginRetCode"] = "11"; // nothing that could serve this engine
        return;
    }
    if (!h.CheckProvisioningSession(sessionHandle, origin, result))
        return;
    // After 11 the session stays open for the retry with more room; any other answer
    // ends it, as far as this handler can tell.
    auto ended = [&h, sessionHandle](int32_t engineResult) {
        if (engineResult != 11)
            h.m_provisioningSessions.Ended(sessionHandle);
    };
    int32_t rc;
    if (haveTpx3 && h.IsTpx3Engine()) {
        uint32_t instance = h.GetAppletInstance(app->second.c_str());
        rc = h.m_entries.m_procAddrTPX3EndProvisioning(instance, sessionHandle, &length,
                                                       token.bytes.data());
        ended(rc);
        h.StopAppletInstance(instance); // its result is not reported
    } else {
        rc = h.m_entries.m_procAddrTPXEndProvisioning(app->second.c_str(), sessionHandle, &length,
                                                      token.bytes.data());
        ended(rc);
    }
    result["fnRetCode"] = text(static_cast<uint32_t>(rc));
    result["pluginRetCode"] = "0";

    if (rc == 11) {
        result["requiredEncTokenLen"] = text(length);
        return;
    }
    if (rc != 0 || length == 0)
        return;
    // A length beyond the buffer offered is no token the buffer holds; reading on
    // would run past it.
    if (length > offered)
        throw std::length_error("token longer than the buffer offered");
    const uint8_t *bytes = token.bytes.data();
    result["b64EncToken"] = EncodeBase64Line(bytes, length);

    if (!style.domainBinding) {
        if (fileName == none)
            throw std::invalid_argument("no file name for the token");
        // A page files into its origin's directory, where its one-time-password requests
        // look; a local program (no origin) directly into the token directory.
        SaveToken(OriginDomain(origin), nullptr, fileName->second, bytes, length);
        return;
    }
    result["pluginRetCode"] = "0";
    if (fileName == none || fileName->second.empty())
        return;
    // An origin that cannot name a directory files no copy anywhere. The first copy goes
    // where the caller's own requests load from: its origin's directory, or the token
    // directory itself for a request without an origin.
    const char *domain = OriginDomain(origin);
    SaveToken(domain ? domain : "", alternate == none ? nullptr : DomainText(alternate->second),
              fileName->second, bytes, length);
}

// The frame of the provisioning operations. Unlike the operations that tell a
// memory shortage apart, these answer every exception, a shortage included, with "13".
template <typename Run> ParamMap RunProvisioning(TpxReqHandler &h, const char *label, Run run) {
    ParamMap result = TpxReqHandler::StartResult();
    try {
        run(result);
    } catch (...) {
        result["pluginRetCode"] = "13";
    }
    h.LogResult(label, result);
    return result;
}

} // namespace

ParamMap TpxReqHandler::TpxStartProv(const ParamMap &, const uint8_t *body, uint32_t bodyLength,
                                     const char *origin) {
    return RunProvisioning(*this, "StartProvisioning", [&](ParamMap &result) {
        StartProvisioning(*this, body, bodyLength, origin, result);
    });
}

ParamMap TpxReqHandler::TpxEndProv(const ParamMap &, const uint8_t *body, uint32_t bodyLength,
                                   const char *origin) {
    return RunProvisioning(*this, "EndProvisioning", [&](ParamMap &result) {
        EndProvisioning(*this, EndProvStyle{true, false}, body, bodyLength, origin, result);
    });
}

ParamMap TpxReqHandler::TpxEndProvDomainBind(const ParamMap &, const uint8_t *body,
                                             uint32_t bodyLength, const char *origin) {
    return RunProvisioning(*this, "EndProvisioning", [&](ParamMap &result) {
        EndProvisioning(*this, EndProvStyle{false, true}, body, bodyLength, origin, result);
    });
}

} // namespace ovk
