// Sealed OTP tokens: what the engine hands out at the end of provisioning and takes
// back to make one-time passwords. AES-256-GCM under a key of the engine's own, so a
// token is opaque outside the engine and any change to it is detected.
//
// Token layout: "OVKT" | format 1 | 12-byte nonce | ciphertext | 16-byte tag.
// The authenticated data is the 5-byte header followed by the applet name, so a
// token works only for the applet it was provisioned for.
// Plain content: digits (1 byte) | period in seconds (1 byte) | seed.
#ifndef OVK_SIM_TOKEN_SEAL_H
#define OVK_SIM_TOKEN_SEAL_H

#include "sim/secret_bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tpxsim {

inline constexpr std::size_t kSealKeyBytes = 32;
inline constexpr std::size_t kSealNonceBytes = 12;
inline constexpr std::size_t kSealTagBytes = 16;
inline constexpr uint8_t kTokenFormat = 1;
inline constexpr std::size_t kTokenHeaderBytes = 5; // magic and format
inline constexpr std::size_t kTokenOverheadBytes =
    kTokenHeaderBytes + kSealNonceBytes + kSealTagBytes + 2;

// The engine's sealing key, in <state directory>/token.key (mode 0600).
class SealingKey {
public:
    // Reads the key, creating it first when the file does not exist (random bytes,
    // written under a temporary name and linked into place, so concurrent first uses
    // agree on one key). Throws std::runtime_error naming what is wrong: a directory
    // that cannot be made, a key file of the wrong size or readable by others.
    static SealingKey LoadOrCreate(const std::string &stateDir);

    const SecretBytes &bytes() const { return key_; }

private:
    explicit SealingKey(SecretBytes key) : key_(std::move(key)) {}
    SecretBytes key_;
};

struct OtpSecret {
    SecretBytes seed;
    unsigned digits = 0;
    unsigned period = 0;
};

// Throws std::runtime_error when OpenSSL fails, std::invalid_argument for a secret
// that does not fit the layout.
std::vector<uint8_t> SealOtpSecret(const SealingKey &key, const std::string &app,
                                   const OtpSecret &secret);

// The secret, or nothing when the token is not one this engine sealed for app:
// malformed, changed, sealed under another key or for another applet.
std::optional<OtpSecret> OpenOtpSecret(const SealingKey &key, const std::string &app,
                                       const uint8_t *token, std::size_t length);

} // namespace tpxsim

#endif
