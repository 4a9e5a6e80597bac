// Provisioning sessions: start one, end one, and file the encrypted token it yields.
#include "common/base64.h"
#include "common/debug_log.h"
#include "common/secret.h"
#include "engine/operation.h"
#include "engine/token_store.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace ovk {
namespace {

// The token buffer is wiped whichever way the operation ends. An empty offer still
// hands the engine a real address, as an allocation of no bytes gives one, so that
// it answers with the length it needs rather than refusing a missing buffer.
struct TokenBuffer {
    explicit TokenBuffer(uint16_t capacity) : bytes(capacity > 0 ? capacity : 1) {}
    std::vector<uint8_t> bytes;
    WipeOnExit<std::vector<uint8_t>> wipe{&bytes};
};

// What the two ways of ending a session differ in.
struct EndProvStyle {
    // compat: API 4 logs no "Load failed" lines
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
        throw TokenStoreError(kTokenBadName);
    return text.c_str();
}

void EndProvisioning(OperationContext &context, const EndProvStyle &style, ParamMap &result,
                     const OperationInput &input) {
    const EntryTable &e = context.Entries();
    const bool log = context.LogEnabled() && style.logMissingEntryPoints;
    // compat: API 3 writes all digits, API 4 the %Lg form; pages of each read their own
    auto text = [&style](uint32_t value) {
        return style.domainBinding ? NumberText(value) : Int64Text(value);
    };

    if (!context.CheckEntryPoint(e.m_procAddrTPXEndProvisioning, result)) {
        DebugLog(log, "TpxReq", "Load failed - m_procAddrTPXEndProvisioning\n");
        return;
    }
    const bool haveTpx3 = context.CheckEntryPoint(e.m_procAddrTPX3EndProvisioning, result);
    if (!haveTpx3)
        DebugLog(log, "TpxReq", "Load failed - m_procAddrTPX3EndProvisioning\n");

    ParamMap params = input.Params();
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
        // compat: "enabledomainbinding" is accepted and changes nothing
        auto binding = params.find("enabledomainbinding");
        if (binding != none)
            (void)ToLong32(binding->second);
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
    if (!haveTpx3 && context.IsTpx3Engine()) {
        // Nothing that could serve this engine.
        SetPluginRet(result, PluginRet::MissingEntryPoint);
        return;
    }
    if (!context.CheckProvisioningSession(sessionHandle, input.origin, result))
        return;
    int32_t rc;
    if (haveTpx3 && context.IsTpx3Engine()) {
        uint32_t instance = context.GetAppletInstance(app->second.c_str());
        rc = e.m_procAddrTPX3EndProvisioning(instance, sessionHandle, &length, token.bytes.data());
        context.SessionEnded(sessionHandle, app->second, instance, rc);
        context.StopAppletInstance(instance, input.origin); // its result is not reported
    } else {
        rc = e.m_procAddrTPXEndProvisioning(app->second.c_str(), sessionHandle, &length,
                                            token.bytes.data());
        context.SessionEnded(sessionHandle, app->second, std::nullopt, rc);
    }
    SetFnRet(result, text(static_cast<uint32_t>(rc)));
    SetPluginRet(result, PluginRet::Ok);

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
        SaveToken(OriginDomain(input.origin), nullptr, fileName->second, bytes, length);
        return;
    }
    SetPluginRet(result, PluginRet::Ok);
    // compat: API 4 without a file name succeeds and files nothing
    if (fileName == none || fileName->second.empty())
        return;
    // An origin that cannot name a directory files no copy anywhere. The first copy goes
    // where the caller's own requests load from: its origin's directory, or the token
    // directory itself for a request without an origin.
    const char *domain = OriginDomain(input.origin);
    SaveToken(domain ? domain : "", alternate == none ? nullptr : DomainText(alternate->second),
              fileName->second, bytes, length);
}

} // namespace

void TpxStartProv(OperationContext &context, ParamMap &result, const OperationInput &input) {
    const EntryTable &e = context.Entries();
    if (!context.CheckEntryPoint(e.m_procAddrTPXStartProvisioning, result)) {
        DebugLog(context.LogEnabled(), "TpxReq", "Load failed - m_procAddrTPXStartProvisioning\n");
        return;
    }
    const bool haveTpx3 = context.CheckEntryPoint(e.m_procAddrTPX3StartProvisioning, result);
    if (!haveTpx3)
        DebugLog(context.LogEnabled(), "TpxReq", "Load failed - m_procAddrTPX3StartProvisioning\n");

    ParamMap params = input.Params();
    auto app = params.find("appname");
    if (app == params.end() || TooLong(app->second)) {
        WriteParameterFailure(result);
        return;
    }
    // Before anything reaches the engine, the generation query included: a refused
    // start must not touch the engine's table of sessions.
    if (!context.MayStartProvisioning(input.origin, result))
        return;

    uint32_t session = 0;
    int32_t rc;
    // What the session runs on, so that no other caller stops its instance.
    ProvisioningTarget target{app->second, std::nullopt};
    if (context.IsTpx3Engine()) {
        if (!haveTpx3) {
            // Nothing that could serve this engine.
            SetPluginRet(result, PluginRet::MissingEntryPoint);
            return;
        }
        target.instance = context.GetAppletInstance(app->second.c_str());
        rc = e.m_procAddrTPX3StartProvisioning(*target.instance, &session);
    } else {
        rc = e.m_procAddrTPXStartProvisioning(app->second.c_str(), &session);
    }
    WriteEngineResult(result, rc);
    // Only a session the engine opened has a handle worth continuing.
    if (rc == 0)
        context.SessionStarted(session, input.origin, std::move(target));
    SetPluginRet(result, PluginRet::Ok);
    // compat: capital H, all digits, written even when the engine failed
    result["sessionHandle"] = Int64Text(session);
}

void TpxEndProv(OperationContext &context, ParamMap &result, const OperationInput &input) {
    EndProvisioning(context, EndProvStyle{true, false}, result, input);
}

void TpxEndProvDomainBind(OperationContext &context, ParamMap &result,
                          const OperationInput &input) {
    EndProvisioning(context, EndProvStyle{false, true}, result, input);
}

} // namespace ovk
