// Base64 through libb64, each conversion from a fresh state in one block call.
#ifndef OVK_COMMON_BASE64_H
#define OVK_COMMON_BASE64_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace ovk {

// libb64's encoding with every line feed removed: one line of standard Base64
// with "=" padding.
std::string EncodeBase64Line(const uint8_t *data, std::size_t length);

// Decodes length characters into out, which must hold at least length bytes
// (the decoder skips characters outside the alphabet and never fails).
// Returns the number of bytes written.
std::size_t DecodeBase64(const char *text, std::size_t length, uint8_t *out);

// Removes every line feed (byte 10).
std::string StripLineFeeds(const std::string &text);

} // namespace ovk

#endif
