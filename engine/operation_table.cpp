// "API" numbers, their log labels and handlers. Numbers not listed are unknown.
#include "engine/tpx_req_handler.h"

namespace ovk {
namespace {

// Adapters from the uniform row signature to each handler's own arguments.
#define OVK_OP_NOARGS(method)                                                                      \
    [](TpxReqHandler &h, const ParamMap &, const uint8_t *, uint32_t, const char *) {              \
        return h.method();                                                                         \
    }
#define OVK_OP_REQUEST(method)                                                                     \
    [](TpxReqHandler &h, const ParamMap &r, const uint8_t *, uint32_t, const char *) {             \
        return h.method(r);                                                                        \
    }
#define OVK_OP_BODY(method)                                                                        \
    [](TpxReqHandler &h, const ParamMap &r, const uint8_t *b, uint32_t n, const char *) {          \
        return h.method(r, b, n);                                                                  \
    }
#define OVK_OP_ORIGIN(method)                                                                      \
    [](TpxReqHandler &h, const ParamMap &r, const uint8_t *b, uint32_t n, const char *o) {         \
        return h.method(r, b, n, o);                                                               \
    }

const TpxOperation kOperations[] = {
    {0, "TpxInit", OVK_OP_NOARGS(TpxInit)},
    {1, "TpxDeInit", OVK_OP_NOARGS(TpxDeInit)},
    {2, "TpxStartProv", OVK_OP_ORIGIN(TpxStartProv)},
    {3, "TpxEndProv", OVK_OP_ORIGIN(TpxEndProv)},
    {4, "TpxEndProvDomainBind", OVK_OP_ORIGIN(TpxEndProvDomainBind)},
    {5, "TpxSendData", OVK_OP_ORIGIN(TpxSendData)},
    {6, "TpxReceiveData", OVK_OP_ORIGIN(TpxReceiveData)},
    {7, "TpxProcessSVPMsg", OVK_OP_ORIGIN(TpxProcessSVPMsg)},
    {8, "TpxGetSVPMsg", OVK_OP_ORIGIN(TpxGetSVPMsg)},
    {9, "TpxSendAndReceiveData", OVK_OP_ORIGIN(TpxSendAndReceiveData)},
    {10, "TpxGetCaps", OVK_OP_BODY(TpxGetCaps)},
    {11, "TpxGetVersion", OVK_OP_REQUEST(TpxGetVersion)},
    {12, "TpxInstall", OVK_OP_BODY(TpxInstall)},
    {13, "TpxUninstall", OVK_OP_BODY(TpxUninstall)},
    {15, "TpxGetOTP", OVK_OP_ORIGIN(TpxGetOTP)},
    {19, "TpxGetInstanceId", OVK_OP_BODY(TpxGetInstanceId)},
    {20, "TpxStopInstance", OVK_OP_BODY(TpxStopInstance)},
    {21, "TpxEnableNFCEvents", OVK_OP_BODY(EnableNFCEvents)},
    {22, "TpxEnableNFCEvents", OVK_OP_BODY(DisableNFCEvents)},
};

} // namespace

const TpxOperation *FindTpxOperation(long api) {
    for (const TpxOperation &op : kOperations)
        if (op.api == api)
            return &op;
    return nullptr;
}

} // namespace ovk
