// Reading the query text of a data request and the caller's origin text.
#ifndef OVK_REQUEST_QUERY_PARAMS_H
#define OVK_REQUEST_QUERY_PARAMS_H

#include "request/param_map.h"

#include <cstddef>

namespace ovk {

inline constexpr const char *kDataQueryPrefix = "security/ovk/tpxdata?";
// The origin buffer: at most kOriginBytes - 1 characters and a NUL.
inline constexpr std::size_t kOriginBytes = 1000;

// Keys and values exactly as they appear: no percent-decoding, no '+' translation.
ParamMap ParseQueryParams(const char *url);

// Fills origin (kOriginBytes) from the "Origin:" header line; empty when there is no
// such header or when the text does not fit.
void ExtractOrigin(const char *headers, char *origin);

} // namespace ovk

#endif
