/* The engine client library's entry points, as this plug-in calls them.
 * Every entry point has C linkage and returns an int32_t: 0 is success, 11 means
 * the offered buffer was too small and the length argument now holds the need. */
#ifndef OVK_TPX_API_H
#define OVK_TPX_API_H

#include <stdint.h>
#include <uchar.h>

/* The entry points, once, in the order of the plug-in's table:
 * X(name, slot, parameters). The table's member for it is m_procAddr<slot>, its type
 * <name>_t; the loader, the table and the simulated engine's export list are made from
 * this list. Kept out of clang-format, which reads some parameters as products. */
/* clang-format off */
#define OVK_TPX_ENTRY_POINTS(X)                                                                    \
    X(TPX_Init, TPXInit, (void))                                                                   \
    X(TPX_DeInit, TPXDeInit, (void))                                                               \
    X(TPX_StartProvisioning, TPXStartProvisioning, (const char *app, uint32_t *sess))              \
    X(TPX3_StartProvisioning, TPX3StartProvisioning, (uint32_t inst, uint32_t *sess))              \
    X(TPX_EndProvisioning, TPXEndProvisioning,                                                     \
      (const char *app, uint32_t sess, uint16_t *io, uint8_t *buf))                                \
    X(TPX_SendData, TPXSendData,                                                                   \
      (const char *app, uint32_t sess, uint16_t type, uint16_t len, const uint8_t *data))          \
    X(TPX_ReceiveData, TPXReceiveData,                                                             \
      (const char *app, uint32_t sess, uint16_t type, uint16_t *io, uint8_t *buf))                 \
    X(TPX_ProcessSVPMessage, TPXProcessSVPMessage,                                                 \
      (const char *app, uint32_t sess, uint16_t len, const uint8_t *data))                         \
    X(TPX_GetSVPMessage, TPXGetSVPMessage,                                                         \
      (const char *app, uint32_t sess, uint16_t *io, uint8_t *buf))                                \
    X(TPX_SendAndReceiveData, TPXSendAndReceiveData,                                               \
      (const char *app, uint32_t sess, uint16_t type, uint16_t len, const uint8_t *data,           \
       uint16_t *io, uint8_t *buf))                                                                \
    X(TPX3_SendAndReceiveData, TPX3SendAndReceiveData,                                             \
      (uint32_t inst, uint32_t sess, uint16_t type, uint16_t len, const uint8_t *data,             \
       uint16_t *io, uint8_t *buf))                                                                \
    X(TPX_GetCapabilities, TPXGetCapabilities,                                                     \
      (const char *app, uint16_t type, uint32_t *length, uint8_t *buf))                            \
    X(TPX_GetVersion, TPXGetVersion, (uint32_t *version))                                         \
    X(TPX_Install, TPXInstall, (const char *app, const char16_t *packagePath))                     \
    X(TPX_Uninstall, TPXUninstall, (const char *app))                                              \
    X(TPX_DoFWUpdate, TPXDoFWUpdate, (void))                                                       \
    X(TPX_GetOTP, TPXGetOTP,                                                                       \
      (const char *app, uint32_t sess, uint16_t tokenLen, const uint8_t *token,                    \
       uint16_t vendorLen, const uint8_t *vendor, uint16_t *otpLen, uint8_t *otp,                  \
       uint16_t *newTokenLen, uint8_t *newToken))                                                  \
    X(TPX3_GetOTP, TPX3GetOTP,                                                                     \
      (uint32_t inst, uint32_t sess, uint16_t tokenLen, const uint8_t *token,                      \
       uint16_t vendorLen, const uint8_t *vendor, uint16_t *otpLen, uint8_t *otp,                  \
       uint16_t *newTokenLen, uint8_t *newToken))                                                  \
    X(TPX_RegisterEventCb, TPXRegisterEventCb, (const char *app, TpxEventCallback callback))       \
    X(TPX_UnregisterEventCb, TPXUnregisterEventCb, (const char *app))                              \
    X(TPX3_StartInstance, TPX3StartInstance,                                                       \
      (const char *app, uint32_t a, uint32_t b, uint32_t *inst))                                   \
    X(TPX3_StopInstance, TPX3StopInstance, (uint32_t inst))                                        \
    X(TPX_GetOTPSStatus, TPXGetOTPSStatus, (const char *app, uint32_t *status))                    \
    X(TPX_GetOTPCapabilities, TPXGetOTPCapabilities,                                               \
      (const char *app, uint16_t type, uint16_t *io, uint8_t *buf))                                \
    X(TPX_InstallOTPS, TPXInstallOTPS, (const char *app, const char16_t *packagePath))             \
    X(TPX_UninstallOTPS, TPXUninstallOTPS, (const char *app))                                      \
    X(TPX3_SendData, TPX3SendData,                                                                 \
      (uint32_t inst, uint32_t sess, uint16_t type, uint16_t len, const uint8_t *data))            \
    X(TPX3_ReceiveData, TPX3ReceiveData,                                                           \
      (uint32_t inst, uint32_t sess, uint16_t type, uint16_t *io, uint8_t *buf))                   \
    X(TPX3_EndProvisioning, TPX3EndProvisioning,                                                   \
      (uint32_t inst, uint32_t sess, uint16_t *io, uint8_t *buf))
/* clang-format on */

#ifdef __cplusplus
extern "C" {
#endif

/* Declared ahead of the list's expansion below because the parameter list of TPX_RegisterEventCb
   names this type. The macro body above may mention it earlier, since macro text is looked up only
   where it is expanded; moving this typedef below that expansion would stop the header compiling.
   It sits inside the extern "C" block so that the function type has C linkage, as the entry points
   do, and a function handed over as the callback should be declared the same way. The callback
   returns nothing, so it has no result code with which to report a failure to its caller. */
typedef void (*TpxEventCallback)(const char *app, uint32_t length, const uint8_t *data);

/* TPX_Init_t and the others: the type of each entry point. */
#define OVK_TPX_DECLARE_TYPE(name, slot, parameters) typedef int32_t(*name##_t) parameters;
/* Each row becomes one typedef: X(TPX_GetVersion, TPXGetVersion, (uint32_t *version)) gives
   typedef int32_t(*TPX_GetVersion_t) (uint32_t *version); with the slot left unused here. The
   parameters keep their own parentheses so that their commas do not split them into several macro
   arguments. The macro supplies the semicolon, so none follows this line. Only pointer types are
   declared, no functions, so including the header creates no link dependency. The compiler cannot
   compare a row with the library's real signature: width matters, as TPX_GetCapabilities takes a
   uint32_t length pointer but TPX_GetOTPCapabilities a uint16_t one. */
OVK_TPX_ENTRY_POINTS(OVK_TPX_DECLARE_TYPE)
#undef OVK_TPX_DECLARE_TYPE

#ifdef __cplusplus
}
#endif

#endif /* OVK_TPX_API_H */
