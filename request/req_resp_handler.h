// Between the host's raw HTTP data and the engine request handler.
#ifndef OVK_REQUEST_REQ_RESP_HANDLER_H
#define OVK_REQUEST_REQ_RESP_HANDLER_H

#include "common/param_map.h"

#include <cstdint>
#include <string_view>

namespace ovk {

// compat: exact texts hosts and pages get, odd case and text/json included (116 chars)
inline constexpr const char *kResponseHeaders = "content-Type: text/json\r\n"
                                                "Access-Control-Allow-Origin: *\r\n"
                                                "Access-Control-Allow-Headers: api-key, accept, "
                                                "x-jwstoken\r\n";

// A malloc'd copy of text for the host, which gives it back through FreeMem; with
// terminate a NUL follows the text. Never null: throws std::bad_alloc instead, so
// nothing is ever written through a null pointer.
char *HeapCopy(std::string_view text, bool terminate = false);

// The engine's side of the two routes, supplied by the plug-in, which wires the engine:
// loading it (true when loaded), and running the operation of a data request. origin is
// the caller's origin text, null for a request without an Origin header.
using EngineLoader = bool (*)();
using DataRequestRunner = ParamMap (*)(ParamMap request, const uint8_t *body, uint32_t bodyLength,
                                       const char *origin);

// All operations are free-standing: they work on their arguments alone. Out-buffers come
// from malloc and become the host's.
class ReqRespHandler {
public:
    static void SetResponseHeaders(char **headerBlock, uint32_t *headerLength);
    // False only for a request without parameters; log switches its log line.
    static bool DataResponse(const char *url, const char *headers, const uint8_t *body,
                             uint32_t bodyLength, bool log, DataRequestRunner run,
                             char **responseBody, uint32_t *responseLength);
    static void HealthResponse(EngineLoader load, char **responseBody, uint32_t *responseLength);
    static void ErrorResponse(const char *message, char **responseBody, uint32_t *responseLength);
    static void WriteResponse(ParamMap map, char **responseBody, uint32_t *responseLength);
    static std::string MapToJson(const ParamMap &map);
};

} // namespace ovk

#endif
