// The table of the 29 engine entry points, filled by the loader. Nothing else
// resolves engine symbols.
#ifndef OVK_ENGINE_ENTRY_TABLE_H
#define OVK_ENGINE_ENTRY_TABLE_H

#include "tpx_api.h"

namespace ovk {

// X(symbol, slot name part): the slot is m_procAddr<part>, typed <symbol>_t.
// Listed in slot order.
#define OVK_ENTRY_SLOTS(X)                                                                       \
    X(TPX_Init, TPXInit)                                                                         \
    X(TPX_DeInit, TPXDeInit)                                                                     \
    X(TPX_StartProvisioning, TPXStartProvisioning)                                               \
    X(TPX3_StartProvisioning, TPX3StartProvisioning)                                             \
    X(TPX_EndProvisioning, TPXEndProvisioning)                                                   \
    X(TPX_SendData, TPXSendData)                                                                 \
    X(TPX_ReceiveData, TPXReceiveData)                                                           \
    X(TPX_ProcessSVPMessage, TPXProcessSVPMessage)                                               \
    X(TPX_GetSVPMessage, TPXGetSVPMessage)                                                       \
    X(TPX_SendAndReceiveData, TPXSendAndReceiveData)                                             \
    X(TPX3_SendAndReceiveData, TPX3SendAndReceiveData)                                           \
    X(TPX_GetCapabilities, TPXGetCapabilities)                                                   \
    X(TPX_GetVersion, TPXGetVersion)                                                             \
    X(TPX_Install, TPXInstall)                                                                   \
    X(TPX_Uninstall, TPXUninstall)                                                               \
    X(TPX_DoFWUpdate, TPXDoFWUpdate)                                                             \
    X(TPX_GetOTP, TPXGetOTP)                                                                     \
    X(TPX3_GetOTP, TPX3GetOTP)                                                                   \
    X(TPX_RegisterEventCb, TPXRegisterEventCb)                                                   \
    X(TPX_UnregisterEventCb, TPXUnregisterEventCb)                                               \
    X(TPX3_StartInstance, TPX3StartInstance)                                                     \
    X(TPX3_StopInstance, TPX3StopInstance)                                                       \
    X(TPX_GetOTPSStatus, TPXGetOTPSStatus)                                                       \
    X(TPX_GetOTPCapabilities, TPXGetOTPCapabilities)                                             \
    X(TPX_InstallOTPS, TPXInstallOTPS)                                                           \
    X(TPX_UninstallOTPS, TPXUninstallOTPS)                                                       \
    X(TPX3_SendData, TPX3SendData)                                                               \
    X(TPX3_ReceiveData, TPX3ReceiveData)                                                         \
    X(TPX3_EndProvisioning, TPX3EndProvisioning)

inline constexpr int kEntryPointCount = 29;

struct EntryTable {
#define OVK_DECLARE_SLOT(symbol, part) symbol##_t m_procAddr##part = nullptr;
    OVK_ENTRY_SLOTS(OVK_DECLARE_SLOT)
#undef OVK_DECLARE_SLOT
};

} // namespace ovk

#endif
