/* The engine client library's entry points, as this plug-in calls them.
 * Every entry point has C linkage and returns an int32_t: 0 is success, 11 means
 * the offered buffer was too small and the length argument now holds the need. */
#ifndef OVK_TPX_API_H
#define OVK_TPX_API_H

#include <stdint.h>
#include <uchar.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*TpxEventCallback)(const char *app, uint32_t length, const uint8_t *data);

typedef int32_t (*TPX_Init_t)(void);
typedef int32_t (*TPX_DeInit_t)(void);
typedef int32_t (*TPX_GetVersion_t)(uint32_t *version);
typedef int32_t (*TPX_Install_t)(const char *app, const char16_t *packagePath);
typedef int32_t (*TPX_InstallOTPS_t)(const char *app, const char16_t *packagePath);
typedef int32_t (*TPX_Uninstall_t)(const char *app);
typedef int32_t (*TPX_UninstallOTPS_t)(const char *app);
typedef int32_t (*TPX_StartProvisioning_t)(const char *app, uint32_t *sess);
typedef int32_t (*TPX3_StartProvisioning_t)(uint32_t inst, uint32_t *sess);
typedef int32_t (*TPX_EndProvisioning_t)(const char *app, uint32_t sess, uint16_t *io,
                                         uint8_t *buf);
typedef int32_t (*TPX3_EndProvisioning_t)(uint32_t inst, uint32_t sess, uint16_t *io,
                                          uint8_t *buf);
typedef int32_t (*TPX_GetSVPMessage_t)(const char *app, uint32_t sess, uint16_t *io,
                                       uint8_t *buf);
typedef int32_t (*TPX_ProcessSVPMessage_t)(const char *app, uint32_t sess, uint16_t len,
                                           const uint8_t *data);
typedef int32_t (*TPX_SendData_t)(const char *app, uint32_t sess, uint16_t type, uint16_t len,
                                  const uint8_t *data);
typedef int32_t (*TPX3_SendData_t)(uint32_t inst, uint32_t sess, uint16_t type, uint16_t len,
                                   const uint8_t *data);
typedef int32_t (*TPX_ReceiveData_t)(const char *app, uint32_t sess, uint16_t type,
                                     uint16_t *io, uint8_t *buf);
typedef int32_t (*TPX3_ReceiveData_t)(uint32_t inst, uint32_t sess, uint16_t type,
                                      uint16_t *io, uint8_t *buf);
typedef int32_t (*TPX_SendAndReceiveData_t)(const char *app, uint32_t sess, uint16_t type,
                                            uint16_t len, const uint8_t *data, uint16_t *io,
                                            uint8_t *buf);
typedef int32_t (*TPX3_SendAndReceiveData_t)(uint32_t inst, uint32_t sess, uint16_t type,
                                             uint16_t len, const uint8_t *data, uint16_t *io,
                                             uint8_t *buf);
typedef int32_t (*TPX_GetCapabilities_t)(const char *app, uint16_t type, uint32_t *length,
                                         uint8_t *buf);
typedef int32_t (*TPX_GetOTPCapabilities_t)(const char *app, uint16_t type, uint16_t *io,
                                            uint8_t *buf);
typedef int32_t (*TPX_GetOTP_t)(const char *app, uint32_t sess, uint16_t tokenLen,
                                const uint8_t *token, uint16_t vendorLen, const uint8_t *vendor,
                                uint16_t *otpLen, uint8_t *otp, uint16_t *newTokenLen,
                                uint8_t *newToken);
typedef int32_t (*TPX3_GetOTP_t)(uint32_t inst, uint32_t sess, uint16_t tokenLen,
                                 const uint8_t *token, uint16_t vendorLen, const uint8_t *vendor,
                                 uint16_t *otpLen, uint8_t *otp, uint16_t *newTokenLen,
                                 uint8_t *newToken);
typedef int32_t (*TPX_RegisterEventCb_t)(const char *app, TpxEventCallback callback);
typedef int32_t (*TPX_UnregisterEventCb_t)(const char *app);
typedef int32_t (*TPX3_StartInstance_t)(const char *app, uint32_t a, uint32_t b,
                                        uint32_t *inst);
typedef int32_t (*TPX3_StopInstance_t)(uint32_t inst);
typedef int32_t (*TPX_DoFWUpdate_t)(void);
typedef int32_t (*TPX_GetOTPSStatus_t)(const char *app, uint32_t *status);

#ifdef __cplusplus
}
#endif

/* X-macro over the 29 entry points in slot order: X(slot, name). */
#define OVK_TPX_ENTRY_POINTS(X)                                                                  \
    X(0, TPX_Init)                                                                               \
    X(1, TPX_DeInit)                                                                             \
    X(2, TPX_StartProvisioning)                                                                  \
    X(3, TPX3_StartProvisioning)                                                                 \
    X(4, TPX_EndProvisioning)                                                                    \
    X(5, TPX_SendData)                                                                           \
    X(6, TPX_ReceiveData)                                                                        \
    X(7, TPX_ProcessSVPMessage)                                                                  \
    X(8, TPX_GetSVPMessage)                                                                      \
    X(9, TPX_SendAndReceiveData)                                                                 \
    X(10, TPX3_SendAndReceiveData)                                                               \
    X(11, TPX_GetCapabilities)                                                                   \
    X(12, TPX_GetVersion)                                                                        \
    X(13, TPX_Install)                                                                           \
    X(14, TPX_Uninstall)                                                                         \
    X(15, TPX_DoFWUpdate)                                                                        \
    X(16, TPX_GetOTP)                                                                            \
    X(17, TPX3_GetOTP)                                                                           \
    X(18, TPX_RegisterEventCb)                                                                   \
    X(19, TPX_UnregisterEventCb)                                                                 \
    X(20, TPX3_StartInstance)                                                                    \
    X(21, TPX3_StopInstance)                                                                     \
    X(22, TPX_GetOTPSStatus)                                                                     \
    X(23, TPX_GetOTPCapabilities)                                                                \
    X(24, TPX_InstallOTPS)                                                                       \
    X(25, TPX_UninstallOTPS)                                                                     \
    X(26, TPX3_SendData)                                                                         \
    X(27, TPX3_ReceiveData)                                                                      \
    X(28, TPX3_EndProvisioning)

#endif /* OVK_TPX_API_H */
