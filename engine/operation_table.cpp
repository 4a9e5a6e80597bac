// "API" numbers, the dispatcher's name for each, its frame and its body. Numbers not
// listed are unknown.
#include "engine/operation.h"

namespace ovk {
namespace {

// The frame's shortage column: operations that tell a memory shortage apart answer it
// OutOfMemory, the others like any failure.
constexpr PluginRet kShortage = PluginRet::OutOfMemory;
constexpr PluginRet kNoShortage = PluginRet::Failed;

// compat: the labels are the texts log readers match, not the operation names
const TpxOperation kOperations[] = {
    {0, "TpxInit", {"Init", kNoShortage, true}, TpxInit},
    // compat: "Deinit" as log readers match it
    {1, "TpxDeInit", {"Deinit", kNoShortage, true}, TpxDeInit},
    // compat: the provisioning rows answer a memory shortage 13, not 14
    {2, "TpxStartProv", {"StartProvisioning", kNoShortage, true}, TpxStartProv},
    {3, "TpxEndProv", {"EndProvisioning", kNoShortage, true}, TpxEndProv},
    {4, "TpxEndProvDomainBind", {"EndProvisioning", kNoShortage, true}, TpxEndProvDomainBind},
    {5, "TpxSendData", {"SendData", kShortage, true}, TpxSendData},
    {6, "TpxReceiveData", {"RecvData", kShortage, true}, TpxReceiveData},
    {7, "TpxProcessSVPMsg", {"ProcessSVP", kShortage, true}, TpxProcessSVPMsg},
    {8, "TpxGetSVPMsg", {"GetSVP", kShortage, true}, TpxGetSVPMsg},
    // compat: the label log readers match, though no generation-3 call runs
    {9, "TpxSendAndReceiveData", {"SendAndRecvData3", kShortage, true}, TpxSendAndReceiveData},
    // compat: the label log readers match, whichever entry point ran
    {10, "TpxGetCaps", {"GetOTPCaps", kShortage, true}, TpxGetCaps},
    {11, "TpxGetVersion", {"GetVersion", kNoShortage, true}, TpxGetVersion},
    // compat: one label for both install entry points; log readers match it
    {12, "TpxInstall", {"InstallOTPS", kShortage, true}, TpxInstall},
    {13, "TpxUninstall", {"UninstallOTPS", kNoShortage, true}, TpxUninstall},
    // compat: 14 and 16 to 18 stay unknown (23), as pages expect
    {15, "TpxGetOTP", {"GetOTP", kShortage, true}, TpxGetOTP},
    {19, "TpxGetInstanceId", {"GetAppletInstanceId", kNoShortage, true}, TpxGetInstanceId},
    {20, "TpxStopInstance", {"StopInstance", kNoShortage, true}, TpxStopInstance},
    // The NFC operations write no closing line.
    {21, "TpxEnableNFCEvents", {"EnableNFCEvents", kShortage, false}, EnableNFCEvents},
    // compat: API 22 logs the enable label; log readers match it
    {22, "TpxEnableNFCEvents", {"DisableNFCEvents", kShortage, false}, DisableNFCEvents},
};

} // namespace

const TpxOperation *FindTpxOperation(long api) {
    for (const TpxOperation &op : kOperations)
        if (op.api == api)
            return &op;
    return nullptr;
}

} // namespace ovk
