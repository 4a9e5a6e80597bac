// What every operation is made of: its input, the narrow view of the request handler
// it works through, and the one frame that starts its result, turns its failures into
// codes and writes its closing log line. An operation is a row of the table
// (operation_table.cpp) and one body function.
#ifndef OVK_ENGINE_OPERATION_H
#define OVK_ENGINE_OPERATION_H

#include "common/debug_log.h"
#include "common/log_text.h"
#include "common/param_map.h"
#include "engine/entry_table.h"
#include "engine/plugin_ret.h"
#include "engine/provisioning_sessions.h"

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>

namespace ovk {

class TpxReqHandler;

inline constexpr std::size_t kMaxAppNameChars = 512;

// The parts of a data request an operation reads: the body, and the caller's origin
// (null for a request without one).
struct OperationInput {
    const uint8_t *body = nullptr;
    uint32_t bodyLength = 0;
    const char *origin = nullptr;

    // The body read as a flat JSON object.
    ParamMap Params() const;
};

// What an operation may use of the request handler: the entry table, the log switch,
// the generation test, the applet instances and the provisioning sessions.
class OperationContext {
public:
    explicit OperationContext(TpxReqHandler &handler) noexcept : m_handler(handler) {}

    const EntryTable &Entries() const noexcept;
    bool LogEnabled() const noexcept;

    // True when the library is loaded and the slot filled; writes the verdict Ok,
    // NotLoaded or MissingEntryPoint.
    template <typename Fn> bool CheckEntryPoint(Fn *slot, ParamMap &result) const {
        return CheckSlot(slot != nullptr, result);
    }

    bool IsTpx3Engine();
    uint32_t GetAppletInstance(const char *appName);
    // Whether an instance of the applet was started and is cached.
    bool HasAppletInstance(const std::string &appName) const;
    // The stop at the end of a session that a request of origin ended: skipped while a
    // live session of another origin runs on the instance (the last one to end stops it).
    int32_t StopAppletInstance(uint32_t instanceId, const char *origin);
    // True unless a live provisioning session of another origin than origin runs on the
    // instance; then writes InstanceInUse with a "msg" and logs the refusal.
    bool MayStopInstance(uint32_t instanceId, const char *origin, ParamMap &result) const;

    // True when a request of origin started the provisioning session handle; otherwise
    // writes a parameter failure and logs the refusal.
    bool CheckProvisioningSession(uint32_t handle, const char *origin, ParamMap &result) const;
    // For data exchange, which also runs outside provisioning sessions (handle 0, card
    // taps): false, with a parameter failure and a log line, only when handle is a live
    // session of another caller.
    bool CheckForeignSession(uint32_t handle, const char *origin, ParamMap &result) const;
    // True when the caller may open one more provisioning session; otherwise writes
    // TooManySessions with a "msg" and logs the refusal.
    bool MayStartProvisioning(const char *origin, ParamMap &result) const;
    void SessionStarted(uint32_t handle, const char *origin, ProvisioningTarget target);
    // How an end that addressed app and instance went: after engineResult 0 the session is
    // gone, and after 3 (no such session) too when the end addressed what the session was
    // opened on; after 11 it stays open for the retry with more room; after any other
    // result it cannot be continued, but the engine may still hold it.
    void SessionEnded(uint32_t handle, const std::string &app,
                      const std::optional<uint32_t> &instance, int32_t engineResult) noexcept;

    // The closing line: "<label>:<pluginRetCode>, <fnRetCode>".
    void LogResult(const char *label, ParamMap &result) const;

private:
    bool CheckSlot(bool filled, ParamMap &result) const;
    // Logs the refusal of a session handle and writes a parameter failure; always false.
    bool RefuseSession(const char *origin, ParamMap &result) const;

    TpxReqHandler &m_handler;
};

// How the frame treats one operation.
struct OperationFrame {
    const char *label;  // names the operation in its closing and failure lines
    PluginRet shortage; // the verdict for a memory shortage: OutOfMemory, or Failed for
                        // the operations that do not tell one apart
    bool logs;          // whether the closing line is written
};

// Starts the result as failed with the engine not called, runs body(result), and
// answers an exception the body lets out with frame.shortage for a memory shortage,
// Failed for any other, the engine's result keeping what it held. The exception's
// text goes to the log.
template <typename Body>
ParamMap RunOperation(OperationContext &context, const OperationFrame &frame, Body body) {
    ParamMap result = StartResult();
    try {
        body(result);
    } catch (const std::bad_alloc &e) {
        SetPluginRet(result, frame.shortage);
        DebugLog(context.LogEnabled(), "pTPX", "%s - exception: %s\n", frame.label,
                 LogText(e.what()).c_str());
    } catch (const std::exception &e) {
        SetPluginRet(result, PluginRet::Failed);
        DebugLog(context.LogEnabled(), "pTPX", "%s - exception: %s\n", frame.label,
                 LogText(e.what()).c_str());
    } catch (...) {
        SetPluginRet(result, PluginRet::Failed);
        DebugLog(context.LogEnabled(), "pTPX", "%s - exception of unknown type\n", frame.label);
    }
    if (frame.logs)
        context.LogResult(frame.label, result);
    return result;
}

// An operation's own steps; every way out leaves its codes in result.
using OperationBody = void (*)(OperationContext &context, ParamMap &result,
                               const OperationInput &input);

// One row of the operation table.
struct TpxOperation {
    long api;         // the request's "API" number
    const char *name; // the dispatcher's log line for it
    OperationFrame frame;
    OperationBody run;
};

// Null for an unknown number.
const TpxOperation *FindTpxOperation(long api);

// The operations, by area.
void TpxInit(OperationContext &, ParamMap &, const OperationInput &);
void TpxDeInit(OperationContext &, ParamMap &, const OperationInput &);
void TpxGetVersion(OperationContext &, ParamMap &, const OperationInput &);
void TpxStartProv(OperationContext &, ParamMap &, const OperationInput &);
void TpxEndProv(OperationContext &, ParamMap &, const OperationInput &);
void TpxEndProvDomainBind(OperationContext &, ParamMap &, const OperationInput &);
void TpxSendData(OperationContext &, ParamMap &, const OperationInput &);
void TpxReceiveData(OperationContext &, ParamMap &, const OperationInput &);
void TpxSendAndReceiveData(OperationContext &, ParamMap &, const OperationInput &);
void TpxProcessSVPMsg(OperationContext &, ParamMap &, const OperationInput &);
void TpxGetSVPMsg(OperationContext &, ParamMap &, const OperationInput &);
void TpxGetCaps(OperationContext &, ParamMap &, const OperationInput &);
void TpxInstall(OperationContext &, ParamMap &, const OperationInput &);
void TpxUninstall(OperationContext &, ParamMap &, const OperationInput &);
void TpxGetOTP(OperationContext &, ParamMap &, const OperationInput &);
void TpxGetInstanceId(OperationContext &, ParamMap &, const OperationInput &);
void TpxStopInstance(OperationContext &, ParamMap &, const OperationInput &);
void EnableNFCEvents(OperationContext &, ParamMap &, const OperationInput &);
void DisableNFCEvents(OperationContext &, ParamMap &, const OperationInput &);

} // namespace ovk

#endif
