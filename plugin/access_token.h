// Access-token issuing: the pieces of AuthenticateToken that stand on their own.
#ifndef OVK_PLUGIN_ACCESS_TOKEN_H
#define OVK_PLUGIN_ACCESS_TOKEN_H

#include <json/value.h>

#include <cstdint>
#include <string_view>

namespace ovk {

// The capability a token request must name first in "cap".
inline constexpr const char *kTokenCapability = "security/ovk";
inline constexpr int64_t kTokenLifetimeSeconds = 3600;

// Reads text with the lenient reader (comments allowed, anything after the first
// value ignored). True only when it parses and the root is an object; a body nested
// past the reader's depth limit, or any other reader failure, gives false.
bool ParseJsonObject(std::string_view text, Json::Value &value);

// Compares every byte of the longer text whatever the earlier ones held, so the
// time taken tells nothing about where a guess goes wrong.
bool ConstantTimeEquals(std::string_view a, std::string_view b) noexcept;

} // namespace ovk

#endif
