// The body of every entry point: record the call, then follow its script or the
// default engine. The exported C functions in tpxsim.cpp only forward here. None of
// these throws: a failure of the simulator itself is reported on stderr and returned
// as kRcInternalError.
#ifndef OVK_SIM_ENGINE_CALLS_H
#define OVK_SIM_ENGINE_CALLS_H

#include "tpx_api.h"

#include <cstdint>

namespace tpxsim::calls {

int32_t Init();
int32_t DeInit();
int32_t GetVersion(uint32_t *version);
int32_t Install(const char *fn, const char *app, const char16_t *packagePath);
int32_t Uninstall(const char *fn, const char *app);
int32_t StartProvisioning(const char *app, uint32_t *sess);
int32_t StartProvisioning3(uint32_t inst, uint32_t *sess);
int32_t EndProvisioning(const char *app, uint32_t sess, uint16_t *io, uint8_t *buf);
int32_t EndProvisioning3(uint32_t inst, uint32_t sess, uint16_t *io, uint8_t *buf);
int32_t GetSvpMessage(const char *app, uint32_t sess, uint16_t *io, uint8_t *buf);
int32_t ProcessSvpMessage(const char *app, uint32_t sess, uint16_t len, const uint8_t *data);
int32_t SendData(const char *app, uint32_t sess, uint16_t type, uint16_t len, const uint8_t *data);
int32_t SendData3(uint32_t inst, uint32_t sess, uint16_t type, uint16_t len, const uint8_t *data);
int32_t ReceiveData(const char *app, uint32_t sess, uint16_t type, uint16_t *io, uint8_t *buf);
int32_t ReceiveData3(uint32_t inst, uint32_t sess, uint16_t type, uint16_t *io, uint8_t *buf);
int32_t SendAndReceiveData(const char *app, uint32_t sess, uint16_t type, uint16_t len,
                           const uint8_t *data, uint16_t *io, uint8_t *buf);
int32_t SendAndReceiveData3(uint32_t inst, uint32_t sess, uint16_t type, uint16_t len,
                            const uint8_t *data, uint16_t *io, uint8_t *buf);
int32_t GetCapabilities(const char *app, uint16_t type, uint32_t *length, uint8_t *buf);
int32_t GetOtpCapabilities(const char *app, uint16_t type, uint16_t *io, uint8_t *buf);
int32_t GetOtp(const char *app, uint32_t sess, uint16_t tokenLen, const uint8_t *token,
               uint16_t vendorLen, const uint8_t *vendor, uint16_t *otpLen, uint8_t *otp,
               uint16_t *newTokenLen, uint8_t *newToken);
int32_t GetOtp3(uint32_t inst, uint32_t sess, uint16_t tokenLen, const uint8_t *token,
                uint16_t vendorLen, const uint8_t *vendor, uint16_t *otpLen, uint8_t *otp,
                uint16_t *newTokenLen, uint8_t *newToken);
int32_t RegisterEventCb(const char *app, TpxEventCallback callback);
int32_t UnregisterEventCb(const char *app);
int32_t StartInstance(const char *app, uint32_t a, uint32_t b, uint32_t *inst);
int32_t StopInstance(uint32_t inst);
int32_t DoFwUpdate();
int32_t GetOtpsStatus(const char *app, uint32_t *status);

} // namespace tpxsim::calls

#endif
