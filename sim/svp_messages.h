// The secure messages of a provisioning session, as JSON texts:
//
//   engine -> page, first:   {"nonce":"<32 hex>","otp":{"algorithm":"HMAC-SHA1",
//                             "digits":6,"period":30},"session":N,"svp":1,"type":"hello"}
//   page -> engine:          {"svp":1,"type":"seed","nonce":"<the hello's nonce>",
//                             "seed":"<base32 TOTP seed>"}
//   engine -> page, after:   {"session":N,"svp":1,"type":"ready"}
//
// The nonce ties the page's message to the session whose hello it read.
#ifndef OVK_SIM_SVP_MESSAGES_H
#define OVK_SIM_SVP_MESSAGES_H

#include "sim/secret_bytes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tpxsim {

inline constexpr int kSvpVersion = 1;
inline constexpr std::size_t kSvpNonceBytes = 16;
// Seeds as authenticators issue them: 80 bits at the least, 512 at the most.
inline constexpr std::size_t kMinSeedBytes = 10;
inline constexpr std::size_t kMaxSeedBytes = 64;

std::vector<uint8_t> SvpHelloMessage(uint32_t session, const std::string &nonceHex);
std::vector<uint8_t> SvpReadyMessage(uint32_t session);

// The seed the page's message carries. Throws std::invalid_argument saying what is
// wrong with the message; the reason never quotes the seed.
SecretBytes ReadSvpSeedMessage(const uint8_t *data, std::size_t length,
                               const std::string &nonceHex);

} // namespace tpxsim

#endif
