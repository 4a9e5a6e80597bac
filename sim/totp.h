// Time-based one-time passwords (RFC 6238 over RFC 4226's HOTP, HMAC-SHA1), as a
// standard authenticator computes them.
#ifndef OVK_SIM_TOTP_H
#define OVK_SIM_TOTP_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace tpxsim {

inline constexpr unsigned kTotpDigits = 6;
inline constexpr unsigned kTotpPeriodSeconds = 30;
// HOTP's dynamic truncation yields 31 bits, so more than 9 digits would be padding.
inline constexpr unsigned kMinTotpDigits = 6;
inline constexpr unsigned kMaxTotpDigits = 9;

// The HOTP value for a counter, as `digits` ASCII digits with leading zeros.
// Throws std::invalid_argument for digits outside [kMinTotpDigits, kMaxTotpDigits],
// std::runtime_error when the HMAC cannot be computed.
std::string Hotp(const uint8_t *key, std::size_t keyLength, uint64_t counter, unsigned digits);

// The TOTP value at unixTime (seconds since 1970-01-01 UTC; times before it count
// as 0). Throws as Hotp, and std::invalid_argument for a period of 0.
std::string Totp(const uint8_t *key, std::size_t keyLength, int64_t unixTime,
                 unsigned digits = kTotpDigits, unsigned period = kTotpPeriodSeconds);

} // namespace tpxsim

#endif
