// Reading the query text of a data request and the caller's origin text.
#ifndef OVK_REQUEST_QUERY_PARAMS_H
#define OVK_REQUEST_QUERY_PARAMS_H

#include "common/param_map.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace ovk {

inline constexpr const char *kDataQueryPrefix = "security/ovk/tpxdata?";
// The origin buffer: at most kOriginBytes - 1 characters and a NUL.
inline constexpr std::size_t kOriginBytes = 1000;
// The origin text of a request whose Origin header cannot name a directory (an empty
// value, or one whose directory name does not fit the buffer). No directory name holds
// a ':' and the token store refuses one, so such a request files and loads nothing; it
// still differs from "no Origin header" (no origin text at all).
inline constexpr const char *kUnusableOrigin = ":";

// compat: keys and values exactly as they appear, no percent-decoding, no '+'
// translation: values stay as pages sent them.
ParamMap ParseQueryParams(const char *url);

// Fills origin (kOriginBytes) with the directory name (rules/origin_directory.h) of the
// "Origin:" header line's value, or with kUnusableOrigin when that value is empty or its
// name does not fit.
// Answers whether the header block holds an "Origin:" at all; without one the buffer
// stays empty.
bool ExtractOrigin(const char *headers, char *origin);

} // namespace ovk

#endif
