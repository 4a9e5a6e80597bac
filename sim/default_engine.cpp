#include "sim/default_engine.h"

#include "sim/engine_results.h"

#include <cstdio>

namespace tpxsim {
namespace {

// Seeds that keep the byte strings of different answers apart.
constexpr uint32_t kTokenSeed = 0x70C3E000;
constexpr uint32_t kSvpSeed = 0x5F900000;
constexpr uint32_t kDataSeed = 0xDA7A0000;
constexpr uint32_t kCapsSeed = 0xCA950000;
constexpr uint32_t kRenewSeed = 0x4E3E0000;

// Deterministic bytes from a seed (xorshift32), so equal calls give equal answers.
std::vector<uint8_t> PlausibleBytes(uint32_t seed, std::size_t length) {
    uint32_t x = seed != 0 ? seed : 0x9E3779B9;
    std::vector<uint8_t> bytes(length);
    for (auto &b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

uint32_t Fnv1a(const std::vector<uint8_t> &bytes) {
    uint32_t h = 2166136261u;
    for (uint8_t b : bytes)
        h = (h ^ b) * 16777619u;
    return h;
}

// The answer for an output whose content is known: rc 11 with the need when it does
// not fit, else written whole.
int32_t Give(OutBuffer &out, const std::vector<uint8_t> &bytes) {
    if (out.LengthNull())
        return kRcInvalidArgument;
    if (out.Capacity() < bytes.size()) {
        out.SetLength(static_cast<uint32_t>(bytes.size()));
        return kRcBufferTooSmall;
    }
    if (out.BufferNull() && !bytes.empty())
        return kRcInvalidArgument;
    out.Write(bytes);
    out.SetLength(static_cast<uint32_t>(bytes.size()));
    return kRcSuccess;
}

} // namespace

int32_t DefaultEngine::GetVersion(uint32_t version, uint32_t *out) const {
    if (out == nullptr)
        return kRcInvalidArgument;
    *out = version;
    return kRcSuccess;
}

int32_t DefaultEngine::Install(const char *app) {
    if (app == nullptr)
        return kRcInvalidArgument;
    installed_.insert(app);
    return kRcSuccess;
}

int32_t DefaultEngine::Uninstall(const char *app) {
    if (app == nullptr)
        return kRcInvalidArgument;
    installed_.erase(app);
    return kRcSuccess;
}

int32_t DefaultEngine::GetOtpsStatus(const char *app, uint32_t *status) const {
    if (app == nullptr || status == nullptr)
        return kRcInvalidArgument;
    *status = installed_.count(app) != 0 ? 1 : 0;
    return kRcSuccess;
}

int32_t DefaultEngine::StartProvisioning(uint32_t *sess) {
    if (sess == nullptr)
        return kRcInvalidArgument;
    *sess = NextSession();
    return kRcSuccess;
}

int32_t DefaultEngine::StartInstance(uint32_t *inst) {
    if (inst == nullptr)
        return kRcInvalidArgument;
    *inst = NextInstance();
    return kRcSuccess;
}

int32_t DefaultEngine::EndProvisioning(uint32_t sess, OutBuffer &token) const {
    return Give(token, PlausibleBytes(kTokenSeed ^ sess, kDefaultBlobLength));
}

int32_t DefaultEngine::GetSvpMessage(uint32_t sess, OutBuffer &message) const {
    return Give(message, PlausibleBytes(kSvpSeed ^ sess, kDefaultBlobLength));
}

int32_t DefaultEngine::ReceiveData(uint32_t sess, uint16_t type, OutBuffer &data) const {
    return Give(data, PlausibleBytes(kDataSeed ^ (sess << 16) ^ type, kDefaultBlobLength));
}

int32_t DefaultEngine::SendAndReceiveData(uint32_t sess, uint16_t type, OutBuffer &data) {
    if (type != kNfcInitDataType)
        return ReceiveData(sess, type, data);
    uint32_t id = nextNfcSession_;
    // Most significant byte first, as the NFC session id travels.
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                                  static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    int32_t rc = Give(data, bytes);
    if (rc == kRcSuccess)
        ++nextNfcSession_;
    return rc;
}

int32_t DefaultEngine::GetCapabilities(uint16_t type, OutBuffer &record) const {
    return Give(record, PlausibleBytes(kCapsSeed ^ type, kDefaultBlobLength));
}

int32_t DefaultEngine::GetOtp(const std::vector<uint8_t> &token, OutBuffer &otp,
                              OutBuffer &newToken) {
    if (otp.LengthNull())
        return kRcInvalidArgument;
    // A renewed token is given only to a caller that offers room for one.
    std::size_t tokenNeed = newToken.Capacity() > 0 ? kDefaultBlobLength : 0;
    if (otp.Capacity() < kOtpDigits || newToken.Capacity() < tokenNeed) {
        otp.SetLength(kOtpDigits);
        newToken.SetLength(static_cast<uint32_t>(tokenNeed));
        return kRcBufferTooSmall;
    }
    if (otp.BufferNull() || (tokenNeed > 0 && newToken.BufferNull()))
        return kRcInvalidArgument;

    uint32_t hash = Fnv1a(token);
    char digits[kOtpDigits + 1];
    std::snprintf(digits, sizeof digits, "%06u",
                  static_cast<unsigned>((hash + otpCounter_) % 1000000u));
    ++otpCounter_;
    otp.Write(std::vector<uint8_t>(digits, digits + kOtpDigits));
    otp.SetLength(kOtpDigits);
    if (tokenNeed > 0)
        newToken.Write(PlausibleBytes(kRenewSeed ^ hash, tokenNeed));
    newToken.SetLength(static_cast<uint32_t>(tokenNeed));
    return kRcSuccess;
}

} // namespace tpxsim
