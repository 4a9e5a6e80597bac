// Between the host's raw HTTP data and the engine request handler.
#ifndef OVK_REQUEST_REQ_RESP_HANDLER_H
#define OVK_REQUEST_REQ_RESP_HANDLER_H

#include "request/param_map.h"

#include <cstdint>
#include <string_view>

namespace ovk {

inline constexpr const char *kResponseHeaders = "content-Type: text/json\r\n"
                                                "Access-Control-Allow-Origin: *\r\n"
                                                "Access-Control-Allow-Headers: api-key, accept, "
                                                "x-jwstoken\r\n";

// A malloc'd copy of text for the host, which gives it back through FreeMem; with
// terminate a NUL follows the text. Never null: throws std::bad_alloc instead, so
// nothing is ever written through a null pointer.
char *HeapCopy(std::string_view text, bool terminate = false);

// All operations are free-standing: they work on their arguments and the
// process-wide state. Out-buffers come from malloc and become the host's.
class ReqRespHandler {
public:
    static void SetResponseHeaders(char **headerBlock, uint32_t *headerLength);
    // False only for a request without parameters.
    static bool DataResponse(const char *url, const char *headers, const uint8_t *body,
                             uint32_t bodyLength, char **responseBody, uint32_t *responseLength);
    static void HealthResponse(char **responseBody, uint32_t *responseLength);
    static void ErrorResponse(const char *message, char **responseBody,
                              uint32_t *responseLength);
    static void WriteResponse(ParamMap map, char **responseBody, uint32_t *responseLength);
    static std::string MapToJson(const ParamMap &map);
};

} // namespace ovk

#endif
