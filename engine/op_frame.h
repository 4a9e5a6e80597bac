// The operation frame shared by the operations that tell a memory shortage apart:
// start values, one body that may end early, the failure codes, the closing log line.
#ifndef OVK_ENGINE_OP_FRAME_H
#define OVK_ENGINE_OP_FRAME_H

#include "engine/tpx_req_handler.h"

#include <new>

namespace ovk {

// body(handler, result, request body, body length, extra...) leaves its codes in
// result; a memory shortage answers "14", any other exception "13", "fnRetCode"
// keeping what it held.
template <typename Body, typename... Extra>
ParamMap RunFramed(TpxReqHandler &handler, const char *label, const uint8_t *body,
                   uint32_t bodyLength, Body run, Extra... extra) {
    ParamMap result = TpxReqHandler::StartResult();
    try {
        run(handler, result, body, bodyLength, extra...);
    } catch (const std::bad_alloc &) {
        result["pluginRetCode"] = "14";
    } catch (...) {
        result["pluginRetCode"] = "13";
    }
    handler.LogResult(label, result);
    return result;
}

// A required parameter is missing or invalid.
inline void WriteParameterFailure(ParamMap &result) {
    result["pluginRetCode"] = "12";
    result["fnRetCode"] = "13";
}

// The engine's result, read as unsigned.
inline void WriteEngineResult(ParamMap &result, int32_t rc) {
    result["fnRetCode"] = NumberText(static_cast<uint32_t>(rc));
}

} // namespace ovk

#endif
