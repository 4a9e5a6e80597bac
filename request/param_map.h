// Parameter maps and the text conventions every operation shares.
#ifndef OVK_REQUEST_PARAM_MAP_H
#define OVK_REQUEST_PARAM_MAP_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ovk {

// Ordered by plain byte comparison of the keys.
using ParamMap = std::map<std::string, std::string>;

// "%Lg": six significant digits, exponent form from 1000000 up.
std::string NumberText(long double value);
// Engine results and other 32-bit values by the "%Lg" rule.
std::string NumberText(uint32_t value);
std::string NumberText(int32_t value);
// "%I64d": all digits of a signed 64-bit integer.
std::string Int64Text(int64_t value);

// strtol with base 10, saturated at the signed 32-bit limits: leading white space and
// a sign accepted, stops at the first non-digit, no digits give 0.
int32_t ToLong32(const std::string &text);

// Parsing a body can only grow what it stores by the size of the body for each stored
// pair; past this total the parse counts as memory exhaustion.
inline constexpr std::size_t kMaxParsedParamBytes = 64u << 20;

// The flat-body reader; throws std::out_of_range("invalid string position") where
// the body's shape leaves it no text to read.
ParamMap ParseBodyParams(const char *body, std::size_t length);
inline ParamMap ParseBodyParams(std::string_view body) {
    return ParseBodyParams(body.data(), body.size());
}

// The text an out-of-range position reports.
inline constexpr const char *kInvalidStringPosition = "invalid string position";

} // namespace ovk

#endif
