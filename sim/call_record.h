// Pieces of the call records: byte strings as hex, package paths as UTF-8, and the
// members every record shares.
#ifndef OVK_SIM_CALL_RECORD_H
#define OVK_SIM_CALL_RECORD_H

#include "sim/out_buffer.h"

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tpxsim {

// Longest package path read, in UTF-16 code units; a longer text is cut there rather
// than read without end.
inline constexpr std::size_t kMaxPathUnits = 32767;

std::string ToHex(const uint8_t *data, std::size_t length);
// Either case accepted; nullopt for an odd length or a non-hex character.
std::optional<std::vector<uint8_t>> FromHex(const std::string &text);

// NUL-terminated UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const char16_t *text, std::size_t maxUnits = kMaxPathUnits);

// The applet name as a JSON string, or null for a NULL pointer.
Json::Value AppValue(const char *app);

// Input bytes under "<prefix>" (hex), their count under lengthKey and "<prefix>_null".
// A NULL pointer records as "" whatever the count.
void RecordInput(Json::Value &record, const char *lengthKey, const char *prefix, uint16_t length,
                 const uint8_t *data);

// The capacity passed in under capacityKey (null when the length pointer is NULL),
// "<capacityKey>_null" for the length pointer and bufferNullKey for the buffer.
void RecordOutput(Json::Value &record, const char *capacityKey, const char *bufferNullKey,
                  const OutBuffer &out);

} // namespace tpxsim

#endif
