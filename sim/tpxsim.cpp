// The exported face of the simulated engine: the 29 entry points and the control
// interface. A variant built with -DTPXSIM_OMIT_<name> lacks that entry point
// altogether, as an older or trimmed engine library would.
#include "sim/engine_calls.h"
#include "sim/sim_state.h"
#include "sim/tpxsim_control.h"
#include "tpx_api.h"

#include <cstdio>
#include <exception>
#include <type_traits>

#ifdef _WIN32
#define TPXSIM_EXPORT extern "C" __declspec(dllexport)
#else
#define TPXSIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Keeps each definition's shape tied to the typedef the plug-in calls through.
#define TPXSIM_CHECK_SHAPE(name)                                                                   \
    static_assert(std::is_same_v<decltype(&name), name##_t>, #name " has the wrong shape")

#ifndef TPXSIM_OMIT_TPX_Init
TPXSIM_EXPORT int32_t TPX_Init(void) {
    return tpxsim::calls::Init();
}
TPXSIM_CHECK_SHAPE(TPX_Init);
#endif

#ifndef TPXSIM_OMIT_TPX_DeInit
TPXSIM_EXPORT int32_t TPX_DeInit(void) {
    const int32_t rc = tpxsim::calls::DeInit();
    // A stopped engine calls nobody back; its event worker ends here, not at unloading.
    try {
        tpxsim::StopEvents();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tpxsim: TPX_DeInit cannot stop the events: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "tpxsim: TPX_DeInit cannot stop the events\n");
    }
    return rc;
}
TPXSIM_CHECK_SHAPE(TPX_DeInit);
#endif

#ifndef TPXSIM_OMIT_TPX_GetVersion
TPXSIM_EXPORT int32_t TPX_GetVersion(uint32_t *version) {
    return tpxsim::calls::GetVersion(version);
}
TPXSIM_CHECK_SHAPE(TPX_GetVersion);
#endif

#ifndef TPXSIM_OMIT_TPX_Install
TPXSIM_EXPORT int32_t TPX_Install(const char *app, const char16_t *packagePath) {
    return tpxsim::calls::Install("TPX_Install", app, packagePath);
}
TPXSIM_CHECK_SHAPE(TPX_Install);
#endif

#ifndef TPXSIM_OMIT_TPX_InstallOTPS
TPXSIM_EXPORT int32_t TPX_InstallOTPS(const char *app, const char16_t *packagePath) {
    return tpxsim::calls::Install("TPX_InstallOTPS", app, packagePath);
}
TPXSIM_CHECK_SHAPE(TPX_InstallOTPS);
#endif

#ifndef TPXSIM_OMIT_TPX_Uninstall
TPXSIM_EXPORT int32_t TPX_Uninstall(const char *app) {
    return tpxsim::calls::Uninstall("TPX_Uninstall", app);
}
TPXSIM_CHECK_SHAPE(TPX_Uninstall);
#endif

#ifndef TPXSIM_OMIT_TPX_UninstallOTPS
TPXSIM_EXPORT int32_t TPX_UninstallOTPS(const char *app) {
    return tpxsim::calls::Uninstall("TPX_UninstallOTPS", app);
}
TPXSIM_CHECK_SHAPE(TPX_UninstallOTPS);
#endif

#ifndef TPXSIM_OMIT_TPX_StartProvisioning
TPXSIM_EXPORT int32_t TPX_StartProvisioning(const char *app, uint32_t *sess) {
    return tpxsim::calls::StartProvisioning(app, sess);
}
TPXSIM_CHECK_SHAPE(TPX_StartProvisioning);
#endif

#ifndef TPXSIM_OMIT_TPX3_StartProvisioning
TPXSIM_EXPORT int32_t TPX3_StartProvisioning(uint32_t inst, uint32_t *sess) {
    return tpxsim::calls::StartProvisioning3(inst, sess);
}
TPXSIM_CHECK_SHAPE(TPX3_StartProvisioning);
#endif

#ifndef TPXSIM_OMIT_TPX_EndProvisioning
TPXSIM_EXPORT int32_t TPX_EndProvisioning(const char *app, uint32_t sess, uint16_t *io,
                                          uint8_t *buf) {
    return tpxsim::calls::EndProvisioning(app, sess, io, buf);
}
TPXSIM_CHECK_SHAPE(TPX_EndProvisioning);
#endif

#ifndef TPXSIM_OMIT_TPX3_EndProvisioning
TPXSIM_EXPORT int32_t TPX3_EndProvisioning(uint32_t inst, uint32_t sess, uint16_t *io,
                                           uint8_t *buf) {
    return tpxsim::calls::EndProvisioning3(inst, sess, io, buf);
}
TPXSIM_CHECK_SHAPE(TPX3_EndProvisioning);
#endif

#ifndef TPXSIM_OMIT_TPX_GetSVPMessage
TPXSIM_EXPORT int32_t TPX_GetSVPMessage(const char *app, uint32_t sess, uint16_t *io,
                                        uint8_t *buf) {
    return tpxsim::calls::GetSvpMessage(app, sess, io, buf);
}
TPXSIM_CHECK_SHAPE(TPX_GetSVPMessage);
#endif

#ifndef TPXSIM_OMIT_TPX_ProcessSVPMessage
TPXSIM_EXPORT int32_t TPX_ProcessSVPMessage(const char *app, uint32_t sess, uint16_t len,
                                            const uint8_t *data) {
    return tpxsim::calls::ProcessSvpMessage(app, sess, len, data);
}
TPXSIM_CHECK_SHAPE(TPX_ProcessSVPMessage);
#endif

#ifndef TPXSIM_OMIT_TPX_SendData
TPXSIM_EXPORT int32_t TPX_SendData(const char *app, uint32_t sess, uint16_t type, uint16_t len,
                                   const uint8_t *data) {
    return tpxsim::calls::SendData(app, sess, type, len, data);
}
TPXSIM_CHECK_SHAPE(TPX_SendData);
#endif

#ifndef TPXSIM_OMIT_TPX3_SendData
TPXSIM_EXPORT int32_t TPX3_SendData(uint32_t inst, uint32_t sess, uint16_t type, uint16_t len,
                                    const uint8_t *data) {
    return tpxsim::calls::SendData3(inst, sess, type, len, data);
}
TPXSIM_CHECK_SHAPE(TPX3_SendData);
#endif

#ifndef TPXSIM_OMIT_TPX_ReceiveData
TPXSIM_EXPORT int32_t TPX_ReceiveData(const char *app, uint32_t sess, uint16_t type, uint16_t *io,
                                      uint8_t *buf) {
    return tpxsim::calls::ReceiveData(app, sess, type, io, buf);
}
TPXSIM_CHECK_SHAPE(TPX_ReceiveData);
#endif

#ifndef TPXSIM_OMIT_TPX3_ReceiveData
TPXSIM_EXPORT int32_t TPX3_ReceiveData(uint32_t inst, uint32_t sess, uint16_t type, uint16_t *io,
                                       uint8_t *buf) {
    return tpxsim::calls::ReceiveData3(inst, sess, type, io, buf);
}
TPXSIM_CHECK_SHAPE(TPX3_ReceiveData);
#endif

#ifndef TPXSIM_OMIT_TPX_SendAndReceiveData
TPXSIM_EXPORT int32_t TPX_SendAndReceiveData(const char *app, uint32_t sess, uint16_t type,
                                             uint16_t len, const uint8_t *data, uint16_t *io,
                                             uint8_t *buf) {
    return tpxsim::calls::SendAndReceiveData(app, sess, type, len, data, io, buf);
}
TPXSIM_CHECK_SHAPE(TPX_SendAndReceiveData);
#endif

#ifndef TPXSIM_OMIT_TPX3_SendAndReceiveData
TPXSIM_EXPORT int32_t TPX3_SendAndReceiveData(uint32_t inst, uint32_t sess, uint16_t type,
                                              uint16_t len, const uint8_t *data, uint16_t *io,
                                              uint8_t *buf) {
    return tpxsim::calls::SendAndReceiveData3(inst, sess, type, len, data, io, buf);
}
TPXSIM_CHECK_SHAPE(TPX3_SendAndReceiveData);
#endif

#ifndef TPXSIM_OMIT_TPX_GetCapabilities
TPXSIM_EXPORT int32_t TPX_GetCapabilities(const char *app, uint16_t type, uint32_t *length,
                                          uint8_t *buf) {
    return tpxsim::calls::GetCapabilities(app, type, length, buf);
}
TPXSIM_CHECK_SHAPE(TPX_GetCapabilities);
#endif

#ifndef TPXSIM_OMIT_TPX_GetOTPCapabilities
TPXSIM_EXPORT int32_t TPX_GetOTPCapabilities(const char *app, uint16_t type, uint16_t *io,
                                             uint8_t *buf) {
    return tpxsim::calls::GetOtpCapabilities(app, type, io, buf);
}
TPXSIM_CHECK_SHAPE(TPX_GetOTPCapabilities);
#endif

#ifndef TPXSIM_OMIT_TPX_GetOTP
TPXSIM_EXPORT int32_t TPX_GetOTP(const char *app, uint32_t sess, uint16_t tokenLen,
                                 const uint8_t *token, uint16_t vendorLen, const uint8_t *vendor,
                                 uint16_t *otpLen, uint8_t *otp, uint16_t *newTokenLen,
                                 uint8_t *newToken) {
    return tpxsim::calls::GetOtp(app, sess, tokenLen, token, vendorLen, vendor, otpLen, otp,
                                 newTokenLen, newToken);
}
TPXSIM_CHECK_SHAPE(TPX_GetOTP);
#endif

#ifndef TPXSIM_OMIT_TPX3_GetOTP
TPXSIM_EXPORT int32_t TPX3_GetOTP(uint32_t inst, uint32_t sess, uint16_t tokenLen,
                                  const uint8_t *token, uint16_t vendorLen, const uint8_t *vendor,
                                  uint16_t *otpLen, uint8_t *otp, uint16_t *newTokenLen,
                                  uint8_t *newToken) {
    return tpxsim::calls::GetOtp3(inst, sess, tokenLen, token, vendorLen, vendor, otpLen, otp,
                                  newTokenLen, newToken);
}
TPXSIM_CHECK_SHAPE(TPX3_GetOTP);
#endif

#ifndef TPXSIM_OMIT_TPX_RegisterEventCb
TPXSIM_EXPORT int32_t TPX_RegisterEventCb(const char *app, TpxEventCallback callback) {
    return tpxsim::calls::RegisterEventCb(app, callback);
}
TPXSIM_CHECK_SHAPE(TPX_RegisterEventCb);
#endif

#ifndef TPXSIM_OMIT_TPX_UnregisterEventCb
TPXSIM_EXPORT int32_t TPX_UnregisterEventCb(const char *app) {
    return tpxsim::calls::UnregisterEventCb(app);
}
TPXSIM_CHECK_SHAPE(TPX_UnregisterEventCb);
#endif

#ifndef TPXSIM_OMIT_TPX3_StartInstance
TPXSIM_EXPORT int32_t TPX3_StartInstance(const char *app, uint32_t a, uint32_t b, uint32_t *inst) {
    return tpxsim::calls::StartInstance(app, a, b, inst);
}
TPXSIM_CHECK_SHAPE(TPX3_StartInstance);
#endif

#ifndef TPXSIM_OMIT_TPX3_StopInstance
TPXSIM_EXPORT int32_t TPX3_StopInstance(uint32_t inst) {
    return tpxsim::calls::StopInstance(inst);
}
TPXSIM_CHECK_SHAPE(TPX3_StopInstance);
#endif

#ifndef TPXSIM_OMIT_TPX_DoFWUpdate
TPXSIM_EXPORT int32_t TPX_DoFWUpdate(void) {
    return tpxsim::calls::DoFwUpdate();
}
TPXSIM_CHECK_SHAPE(TPX_DoFWUpdate);
#endif

#ifndef TPXSIM_OMIT_TPX_GetOTPSStatus
TPXSIM_EXPORT int32_t TPX_GetOTPSStatus(const char *app, uint32_t *status) {
    return tpxsim::calls::GetOtpsStatus(app, status);
}
TPXSIM_CHECK_SHAPE(TPX_GetOTPSStatus);
#endif

// The control interface. Each function stops every exception here and says why on
// stderr; the caller gets the documented failure value.
namespace {

// Takes plain C strings, so a handler can report without building a std::string, which could throw
// again inside the catch block.
void ReportFailure(const char *fn, const char *what) {
    std::fprintf(stderr, "tpxsim: %s failed: %s\n", fn, what);
}

} // namespace

// An exception must not escape into a caller that uses the C interface. With no return value,
// stderr is the only sign that the reset failed.
TPXSIM_EXPORT void tpxsim_reset(void) {
    try {
        tpxsim::Reset();
    } catch (const std::exception &e) {
        ReportFailure("tpxsim_reset", e.what());
    } catch (...) {
        ReportFailure("tpxsim_reset", "unknown exception");
    }
}

TPXSIM_EXPORT void tpxsim_set_version(uint32_t version) {
    try {
        tpxsim::SetVersion(version);
    } catch (const std::exception &e) {
        ReportFailure("tpxsim_set_version", e.what());
    } catch (...) {
        ReportFailure("tpxsim_set_version", "unknown exception");
    }
}

TPXSIM_EXPORT void tpxsim_record_calls(int on) {
    try {
        // Any nonzero value counts as on, -1 included.
        tpxsim::SetRecording(on != 0);
    } catch (const std::exception &e) {
        ReportFailure("tpxsim_record_calls", e.what());
    } catch (...) {
        ReportFailure("tpxsim_record_calls", "unknown exception");
    }
}

TPXSIM_EXPORT int tpxsim_script(const char *entry, const char *json) {
    try {
        // Checked before anything else, as the handler below prints entry with %s and needs a real
        // string there.
        if (entry == nullptr || json == nullptr) {
            ReportFailure("tpxsim_script", "NULL entry point name or script");
            return -1;
        }
        tpxsim::SetScript(entry, json);
        return 0;
    } catch (const std::exception &e) {
        // Names the entry point, so a test with many scripts shows which one was refused;
        // ReportFailure would give only tpxsim_script.
        std::fprintf(stderr, "tpxsim: script for %s refused: %s\n", entry, e.what());
    } catch (...) {
        ReportFailure("tpxsim_script", "unknown exception");
    }
    // Reached only from the two handlers, since each path through the try block returns or throws.
    return -1;
}

// The caller borrows the text and must not free it. A test that compares two records has to copy
// the first before it asks for the second.
TPXSIM_EXPORT const char *tpxsim_calls(void) {
    try {
        return tpxsim::CallsText();
    } catch (const std::exception &e) {
        ReportFailure("tpxsim_calls", e.what());
    } catch (...) {
        ReportFailure("tpxsim_calls", "unknown exception");
    }
    return nullptr;
}

TPXSIM_EXPORT int tpxsim_emit_event(const char *app, const uint8_t *data, uint32_t length,
                                    int wait) {
    try {
        // Only the name is checked here: NULL data is a legal event and goes through.
        if (app == nullptr) {
            ReportFailure("tpxsim_emit_event", "NULL applet name");
            return -1;
        }
        // A false result becomes -1 without a message from this function, unlike an exception,
        // which is reported below and then ends in the same -1.
        return tpxsim::EmitEvent(app, data, length, wait != 0) ? 0 : -1;
    } catch (const std::exception &e) {
        ReportFailure("tpxsim_emit_event", e.what());
    } catch (...) {
        ReportFailure("tpxsim_emit_event", "unknown exception");
    }
    return -1;
}

TPXSIM_EXPORT void tpxsim_stop_events(void) {
    try {
        tpxsim::StopEvents();
    } catch (const std::exception &e) {
        ReportFailure("tpxsim_stop_events", e.what());
    } catch (...) {
        ReportFailure("tpxsim_stop_events", "unknown exception");
    }
}
