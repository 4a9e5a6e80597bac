// What the simulated engine does for an entry point that has no script: every call
// succeeds with plausible outputs. Kept apart from scripting and recording so that a
// more realistic engine can replace it without touching them.
#ifndef OVK_SIM_DEFAULT_ENGINE_H
#define OVK_SIM_DEFAULT_ENGINE_H

#include "sim/out_buffer.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace tpxsim {

inline constexpr uint32_t kDefaultVersion = 0x0302;
inline constexpr uint32_t kFirstSession = 1;
inline constexpr uint32_t kFirstInstance = 100;
inline constexpr uint32_t kFirstNfcSession = 1;
// Size of the byte strings the default answers carry (tokens, messages, capabilities).
inline constexpr std::size_t kDefaultBlobLength = 16;
inline constexpr std::size_t kOtpDigits = 6;
inline constexpr std::size_t kNfcSessionIdLength = 4;
// Data type of the NFC initialisation command, answered with a session id.
inline constexpr uint16_t kNfcInitDataType = 520;

// Not thread-safe: the caller holds the engine's lock.
class DefaultEngine {
public:
    uint32_t NextSession() { return nextSession_++; }
    uint32_t NextInstance() { return nextInstance_++; }

    int32_t GetVersion(uint32_t version, uint32_t *out) const;
    int32_t Install(const char *app);
    int32_t Uninstall(const char *app);
    int32_t GetOtpsStatus(const char *app, uint32_t *status) const;
    int32_t StartProvisioning(uint32_t *sess);
    int32_t StartInstance(uint32_t *inst);
    int32_t EndProvisioning(uint32_t sess, OutBuffer &token) const;
    int32_t GetSvpMessage(uint32_t sess, OutBuffer &message) const;
    int32_t ReceiveData(uint32_t sess, uint16_t type, OutBuffer &data) const;
    int32_t SendAndReceiveData(uint32_t sess, uint16_t type, OutBuffer &data);
    int32_t GetCapabilities(uint16_t type, OutBuffer &record) const;
    int32_t GetOtp(const std::vector<uint8_t> &token, OutBuffer &otp, OutBuffer &newToken);

private:
    uint32_t nextSession_ = kFirstSession;
    uint32_t nextInstance_ = kFirstInstance;
    uint32_t nextNfcSession_ = kFirstNfcSession;
    uint32_t otpCounter_ = 0;
    std::set<std::string> installed_;
};

} // namespace tpxsim

#endif
