/*
 * Computes counter-based one-time passwords with HMAC-SHA1, and time-based ones by turning the
 * clock into a counter and handing it to the same code.
 */
#include "sim/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace tpxsim {

std::string Hotp(const uint8_t *key, std::size_t keyLength, uint64_t counter, unsigned digits) {
    if (digits < kMinTotpDigits || digits > kMaxTotpDigits)
        throw std::invalid_argument("one-time passwords have 6 to 9 digits, not " +
                                    std::to_string(digits));
    uint8_t message[8];
    // Fills the message big-endian, as HOTP requires: counter 1 becomes seven zero bytes and then
    // 01.
    for (int i = 7; i >= 0; --i) {
        message[i] = static_cast<uint8_t>(counter);
        counter >>= 8;
    }
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned macLength = 0;
    // A zero-length key still needs a valid pointer for OpenSSL.
    static const uint8_t kNoKey = 0;
    if (HMAC(EVP_sha1(), keyLength > 0 ? key : &kNoKey, static_cast<int>(keyLength), message,
             sizeof message, mac, &macLength) == nullptr ||
        macLength != 20)
        throw std::runtime_error("HMAC-SHA1 could not be computed");

    // Dynamic truncation: 31 bits from the offset the last nibble names.
    unsigned offset = mac[19] & 0x0f;
    // The offset is at most 15, so the last byte read is mac[18], inside the 20.
    uint32_t binary = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                      (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                      (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
    // Nine digits give 1000000000, which still fits 32 bits; ten would not.
    uint32_t modulus = 1;
    for (unsigned i = 0; i < digits; ++i)
        modulus *= 10;
    std::string text = std::to_string(binary % modulus);
    // With 6 digits a remainder of 81804 has 5 characters and becomes 081804.
    return std::string(digits - text.size(), '0') + text;
}

std::string Totp(const uint8_t *key, std::size_t keyLength, int64_t unixTime, unsigned digits,
                 unsigned period) {
    if (period == 0)
        throw std::invalid_argument("a TOTP period of 0 seconds");
    // With a period of 30 the counter is 1 at second 59 and 2 at second 60.
    uint64_t counter = unixTime > 0 ? static_cast<uint64_t>(unixTime) / period : 0;
    return Hotp(key, keyLength, counter, digits);
}

} // namespace tpxsim
