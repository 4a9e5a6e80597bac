#include "sim/engine_calls.h"

#include "sim/call_record.h"
#include "sim/engine_results.h"
#include "sim/sim_state.h"

#include <cstdio>
#include <exception>
#include <utility>

namespace tpxsim::calls {
namespace {

// One call in progress, under the state lock.
struct Call {
    Json::Value record{Json::objectValue};
    const Script *script = nullptr; // null: default behaviour
    SimState &state;
};

// Runs body(call) under the lock and, when calls are being recorded, records the call;
// body fills the record's arguments before it touches any output, so the record shows
// what came in.
template <typename Body> int32_t Run(const char *fn, Body &&body) noexcept {
    try {
        Sim &sim = TheSim();
        std::lock_guard<std::mutex> lock(sim.mutex);
        Call call{Json::Value(Json::objectValue), nullptr, sim.state};
        call.record["fn"] = fn;
        auto it = sim.state.scripts.find(fn);
        if (it != sim.state.scripts.end())
            call.script = &it->second;
        int32_t rc = body(call);
        if (!sim.recording)
            return rc;
        call.record["rc"] = rc;
        if (sim.state.records.size() >= kMaxCallRecords) {
            // Keep the newer half; dropping half at a time keeps appends cheap.
            Json::Value kept(Json::arrayValue);
            for (Json::ArrayIndex i = kMaxCallRecords / 2; i < sim.state.records.size(); ++i)
                kept.append(std::move(sim.state.records[i]));
            sim.state.records.swap(kept);
        }
        sim.state.records.append(std::move(call.record));
        return rc;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tpxsim: %s failed: %s\n", fn, e.what());
    } catch (...) {
        std::fprintf(stderr, "tpxsim: %s failed\n", fn);
    }
    return kRcInternalError;
}

// A scalar output (session, instance, version): the script's value, else the default
// on success, else left alone.
template <typename Default>
void ScriptScalar(const Call &call, const std::optional<uint32_t> &value, uint32_t *out,
                  Default &&fallback) {
    if (out == nullptr)
        return;
    if (value)
        *out = *value;
    else if (call.script->rc == kRcSuccess)
        *out = fallback();
}

int32_t ScriptedBuffer(const Call &call, OutBuffer &out) {
    ApplyScriptOutput(call.script->rc, call.script->out, call.script->len, out);
    return call.script->rc;
}

// The applet a call addresses: by name, or through the instance the engine started
// for it. Unscripted name-based calls need a name.
struct Applet {
    bool valid;
    std::string name;
};

Applet ByName(const char *app) {
    return app != nullptr ? Applet{true, app} : Applet{false, std::string()};
}

Applet ByInstance(const Call &call, uint32_t inst) {
    return Applet{true, call.state.engine.AppOfInstance(inst)};
}

int32_t StartSession(Call &call, const Applet &app, uint32_t *sess) {
    call.record["sess_null"] = sess == nullptr;
    if (call.script) {
        ScriptScalar(call, call.script->sess, sess,
                     [&] { return call.state.engine.NextSession(); });
        return call.script->rc;
    }
    if (!app.valid)
        return kRcInvalidArgument;
    return call.state.engine.StartProvisioning(app.name, sess);
}

int32_t EndSession(Call &call, const Applet &app, uint32_t sess, uint16_t *io, uint8_t *buf) {
    call.record["sess"] = sess;
    OutBuffer out = OutBuffer::With16(io, buf);
    RecordOutput(call.record, "io", "buf_null", out);
    if (call.script)
        return ScriptedBuffer(call, out);
    if (!app.valid)
        return kRcInvalidArgument;
    return call.state.engine.EndProvisioning(app.name, sess, out);
}

int32_t Send(Call &call, const Applet &app, uint32_t sess, uint16_t type, uint16_t len,
             const uint8_t *data) {
    call.record["sess"] = sess;
    call.record["type"] = type;
    RecordInput(call.record, "len", "data", len, data);
    if (call.script)
        return call.script->rc;
    if (!app.valid)
        return kRcInvalidArgument;
    std::vector<std::vector<uint8_t>> tapEvents;
    int32_t rc = call.state.engine.SendData(app.name, sess, type, data, len, tapEvents);
    if (rc == kRcSuccess && !tapEvents.empty()) {
        // Looked up at each event, so an applet that unregisters gets no more.
        const std::string name = app.name;
        const bool queued = TheSim().emitter.EmitSequence(
            [name]() -> TpxEventCallback {
                Sim &sim = TheSim();
                std::lock_guard<std::mutex> lock(sim.mutex);
                auto it = sim.state.callbacks.find(name);
                return it != sim.state.callbacks.end() && sim.state.engine.NfcReady(name)
                           ? it->second
                           : nullptr;
            },
            name, std::move(tapEvents), kCardTapPause);
        if (!queued) {
            std::fprintf(stderr,
                         "tpxsim: card tap for applet \"%s\" refused: %u event deliveries "
                         "wait already\n",
                         name.c_str(), static_cast<unsigned>(kMaxQueuedDeliveries));
            return kRcEventQueueFull;
        }
    }
    return rc;
}

int32_t Receive(Call &call, const Applet &app, uint32_t sess, uint16_t type, uint16_t *io,
                uint8_t *buf) {
    call.record["sess"] = sess;
    call.record["type"] = type;
    OutBuffer out = OutBuffer::With16(io, buf);
    RecordOutput(call.record, "io", "buf_null", out);
    if (call.script)
        return ScriptedBuffer(call, out);
    if (!app.valid && type == kSvpDataType)
        return kRcInvalidArgument;
    return call.state.engine.ReceiveData(app.name, sess, type, out);
}

int32_t SendAndReceive(Call &call, const Applet &app, uint32_t sess, uint16_t type, uint16_t len,
                       const uint8_t *data, uint16_t *io, uint8_t *buf) {
    call.record["sess"] = sess;
    call.record["type"] = type;
    RecordInput(call.record, "len", "data", len, data);
    OutBuffer out = OutBuffer::With16(io, buf);
    RecordOutput(call.record, "io", "buf_null", out);
    if (call.script)
        return ScriptedBuffer(call, out);
    if (!app.valid && (type == kSvpDataType || type == kNfcInitDataType))
        return kRcInvalidArgument;
    return call.state.engine.SendAndReceiveData(app.name, sess, type, out);
}

int32_t Otp(Call &call, const Applet &app, uint32_t sess, uint16_t tokenLen, const uint8_t *token,
            uint16_t vendorLen, const uint8_t *vendor, uint16_t *otpLen, uint8_t *otp,
            uint16_t *newTokenLen, uint8_t *newToken) {
    call.record["sess"] = sess;
    RecordInput(call.record, "token_len", "token", tokenLen, token);
    RecordInput(call.record, "vendor_len", "vendor", vendorLen, vendor);
    OutBuffer otpOut = OutBuffer::With16(otpLen, otp);
    OutBuffer tokenOut = OutBuffer::With16(newTokenLen, newToken);
    RecordOutput(call.record, "otp_cap", "otp_null", otpOut);
    RecordOutput(call.record, "token_cap", "new_token_null", tokenOut);
    if (call.script) {
        const Script &s = *call.script;
        ApplyScriptOutput(s.rc, s.out, s.len, otpOut);
        ApplyScriptOutput(s.rc, s.out2, s.len2, tokenOut);
        return s.rc;
    }
    if (!app.valid)
        return kRcInvalidArgument;
    return call.state.engine.GetOtp(app.name, token, tokenLen, otpOut, tokenOut);
}

int32_t RcOnly(const Call &call) {
    return call.script ? call.script->rc : kRcSuccess;
}

} // namespace

int32_t Init() {
    return Run("TPX_Init", [](Call &call) { return RcOnly(call); });
}

int32_t DeInit() {
    return Run("TPX_DeInit", [](Call &call) { return RcOnly(call); });
}

int32_t DoFwUpdate() {
    return Run("TPX_DoFWUpdate", [](Call &call) { return RcOnly(call); });
}

int32_t GetVersion(uint32_t *version) {
    return Run("TPX_GetVersion", [&](Call &call) {
        call.record["version_null"] = version == nullptr;
        if (call.script) {
            ScriptScalar(call, call.script->version, version, [&] { return call.state.version; });
            return call.script->rc;
        }
        return call.state.engine.GetVersion(call.state.version, version);
    });
}

int32_t Install(const char *fn, const char *app, const char16_t *packagePath) {
    return Run(fn, [&](Call &call) {
        call.record["app"] = AppValue(app);
        call.record["path"] = packagePath != nullptr ? Json::Value(Utf16ToUtf8(packagePath))
                                                     : Json::Value(Json::nullValue);
        call.record["path_null"] = packagePath == nullptr;
        if (call.script)
            return call.script->rc;
        if (packagePath == nullptr)
            return call.state.engine.Install(app, nullptr);
        const std::string path = call.record["path"].asString();
        return call.state.engine.Install(app, &path);
    });
}

int32_t Uninstall(const char *fn, const char *app) {
    return Run(fn, [&](Call &call) {
        call.record["app"] = AppValue(app);
        return call.script ? call.script->rc : call.state.engine.Uninstall(app);
    });
}

int32_t StartProvisioning(const char *app, uint32_t *sess) {
    return Run("TPX_StartProvisioning", [&](Call &call) {
        call.record["app"] = AppValue(app);
        return StartSession(call, ByName(app), sess);
    });
}

int32_t StartProvisioning3(uint32_t inst, uint32_t *sess) {
    return Run("TPX3_StartProvisioning", [&](Call &call) {
        call.record["inst"] = inst;
        return StartSession(call, ByInstance(call, inst), sess);
    });
}

int32_t EndProvisioning(const char *app, uint32_t sess, uint16_t *io, uint8_t *buf) {
    return Run("TPX_EndProvisioning", [&](Call &call) {
        call.record["app"] = AppValue(app);
        return EndSession(call, ByName(app), sess, io, buf);
    });
}

int32_t EndProvisioning3(uint32_t inst, uint32_t sess, uint16_t *io, uint8_t *buf) {
    return Run("TPX3_EndProvisioning", [&](Call &call) {
        call.record["inst"] = inst;
        return EndSession(call, ByInstance(call, inst), sess, io, buf);
    });
}

int32_t GetSvpMessage(const char *app, uint32_t sess, uint16_t *io, uint8_t *buf) {
    return Run("TPX_GetSVPMessage", [&](Call &call) {
        call.record["app"] = AppValue(app);
        call.record["sess"] = sess;
        OutBuffer out = OutBuffer::With16(io, buf);
        RecordOutput(call.record, "io", "buf_null", out);
        if (call.script)
            return ScriptedBuffer(call, out);
        if (app == nullptr)
            return kRcInvalidArgument;
        return call.state.engine.GetSvpMessage(app, sess, out);
    });
}

int32_t ProcessSvpMessage(const char *app, uint32_t sess, uint16_t len, const uint8_t *data) {
    return Run("TPX_ProcessSVPMessage", [&](Call &call) {
        call.record["app"] = AppValue(app);
        call.record["sess"] = sess;
        RecordInput(call.record, "len", "data", len, data);
        if (call.script)
            return call.script->rc;
        if (app == nullptr)
            return kRcInvalidArgument;
        return call.state.engine.ProcessSvpMessage(app, sess, data, len);
    });
}

int32_t SendData(const char *app, uint32_t sess, uint16_t type, uint16_t len, const uint8_t *data) {
    return Run("TPX_SendData", [&](Call &call) {
        call.record["app"] = AppValue(app);
        return Send(call, ByName(app), sess, type, len, data);
    });
}

int32_t SendData3(uint32_t inst, uint32_t sess, uint16_t type, uint16_t len, const uint8_t *data) {
    return Run("TPX3_SendData", [&](Call &call) {
        call.record["inst"] = inst;
        return Send(call, ByInstance(call, inst), sess, type, len, data);
    });
}

int32_t ReceiveData(const char *app, uint32_t sess, uint16_t type, uint16_t *io, uint8_t *buf) {
    return Run("TPX_ReceiveData", [&](Call &call) {
        call.record["app"] = AppValue(app);
        return Receive(call, ByName(app), sess, type, io, buf);
    });
}

int32_t ReceiveData3(uint32_t inst, uint32_t sess, uint16_t type, uint16_t *io, uint8_t *buf) {
    return Run("TPX3_ReceiveData", [&](Call &call) {
        call.record["inst"] = inst;
        return Receive(call, ByInstance(call, inst), sess, type, io, buf);
    });
}

int32_t SendAndReceiveData(const char *app, uint32_t sess, uint16_t type, uint16_t len,
                           const uint8_t *data, uint16_t *io, uint8_t *buf) {
    return Run("TPX_SendAndReceiveData", [&](Call &call) {
        call.record["app"] = AppValue(app);
        return SendAndReceive(call, ByName(app), sess, type, len, data, io, buf);
    });
}

int32_t SendAndReceiveData3(uint32_t inst, uint32_t sess, uint16_t type, uint16_t len,
                            const uint8_t *data, uint16_t *io, uint8_t *buf) {
    return Run("TPX3_SendAndReceiveData", [&](Call &call) {
        call.record["inst"] = inst;
        return SendAndReceive(call, ByInstance(call, inst), sess, type, len, data, io, buf);
    });
}

int32_t GetCapabilities(const char *app, uint16_t type, uint32_t *length, uint8_t *buf) {
    return Run("TPX_GetCapabilities", [&](Call &call) {
        call.record["app"] = AppValue(app);
        call.record["type"] = type;
        OutBuffer out = OutBuffer::With32(length, buf);
        RecordOutput(call.record, "io", "buf_null", out);
        return call.script ? ScriptedBuffer(call, out)
                           : call.state.engine.GetCapabilities(type, out);
    });
}

int32_t GetOtpCapabilities(const char *app, uint16_t type, uint16_t *io, uint8_t *buf) {
    return Run("TPX_GetOTPCapabilities", [&](Call &call) {
        call.record["app"] = AppValue(app);
        call.record["type"] = type;
        OutBuffer out = OutBuffer::With16(io, buf);
        RecordOutput(call.record, "io", "buf_null", out);
        return call.script ? ScriptedBuffer(call, out)
                           : call.state.engine.GetCapabilities(type, out);
    });
}

int32_t GetOtp(const char *app, uint32_t sess, uint16_t tokenLen, const uint8_t *token,
               uint16_t vendorLen, const uint8_t *vendor, uint16_t *otpLen, uint8_t *otp,
               uint16_t *newTokenLen, uint8_t *newToken) {
    return Run("TPX_GetOTP", [&](Call &call) {
        call.record["app"] = AppValue(app);
        return Otp(call, ByName(app), sess, tokenLen, token, vendorLen, vendor, otpLen, otp,
                   newTokenLen, newToken);
    });
}

int32_t GetOtp3(uint32_t inst, uint32_t sess, uint16_t tokenLen, const uint8_t *token,
                uint16_t vendorLen, const uint8_t *vendor, uint16_t *otpLen, uint8_t *otp,
                uint16_t *newTokenLen, uint8_t *newToken) {
    return Run("TPX3_GetOTP", [&](Call &call) {
        call.record["inst"] = inst;
        return Otp(call, ByInstance(call, inst), sess, tokenLen, token, vendorLen, vendor, otpLen,
                   otp, newTokenLen, newToken);
    });
}

int32_t RegisterEventCb(const char *app, TpxEventCallback callback) {
    return Run("TPX_RegisterEventCb", [&](Call &call) {
        call.record["app"] = AppValue(app);
        call.record["callback_null"] = callback == nullptr;
        int32_t rc = RcOnly(call);
        if (rc != kRcSuccess)
            return rc;
        if (app == nullptr || callback == nullptr)
            return kRcInvalidArgument;
        // A scripted failure registers nothing; success does, scripted or not.
        call.state.callbacks[app] = callback;
        return rc;
    });
}

int32_t UnregisterEventCb(const char *app) {
    return Run("TPX_UnregisterEventCb", [&](Call &call) {
        call.record["app"] = AppValue(app);
        int32_t rc = RcOnly(call);
        if (rc != kRcSuccess)
            return rc;
        if (app == nullptr)
            return kRcInvalidArgument;
        call.state.callbacks.erase(app);
        call.state.engine.ForgetNfc(app);
        return rc;
    });
}

int32_t StartInstance(const char *app, uint32_t a, uint32_t b, uint32_t *inst) {
    return Run("TPX3_StartInstance", [&](Call &call) {
        call.record["app"] = AppValue(app);
        call.record["a"] = a;
        call.record["b"] = b;
        call.record["inst_null"] = inst == nullptr;
        if (call.script) {
            ScriptScalar(call, call.script->inst, inst,
                         [&] { return call.state.engine.NextInstance(); });
            if (call.script->rc == kRcSuccess && inst != nullptr)
                call.state.engine.NoteInstance(app, *inst);
            return call.script->rc;
        }
        return call.state.engine.StartInstance(app, inst);
    });
}

int32_t StopInstance(uint32_t inst) {
    return Run("TPX3_StopInstance", [&](Call &call) {
        call.record["inst"] = inst;
        if (call.script)
            return call.script->rc;
        call.state.engine.StopInstance(inst);
        return kRcSuccess;
    });
}

int32_t GetOtpsStatus(const char *app, uint32_t *status) {
    return Run("TPX_GetOTPSStatus", [&](Call &call) {
        call.record["app"] = AppValue(app);
        call.record["status_null"] = status == nullptr;
        return call.script ? call.script->rc : call.state.engine.GetOtpsStatus(app, status);
    });
}

} // namespace tpxsim::calls
