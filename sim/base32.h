// Base32 (RFC 4648) for TOTP seeds, in the lenient form authenticators accept: letters
// of either case, blanks and hyphens between groups, optional "=" padding at the end.
#ifndef OVK_SIM_BASE32_H
#define OVK_SIM_BASE32_H

#include "sim/secret_bytes.h"

#include <optional>
#include <string_view>

namespace tpxsim {

// The decoded bytes, or nothing when the text holds a character outside the alphabet,
// padding that is not at the end, or a length no encoder produces. Bits left over
// after the last whole byte are dropped, as every decoder does.
std::optional<SecretBytes> DecodeBase32(std::string_view text);

} // namespace tpxsim

#endif
