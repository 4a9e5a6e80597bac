// What the simulated engine does for an entry point that has no script: it behaves
// like a real engine. Provisioning sessions take a TOTP seed through the secure
// messages and seal it into a token; one-time passwords come from that token; NFC
// card taps can be simulated; installed applets are remembered. Kept apart from
// scripting and recording so both stay as they are.
#ifndef OVK_SIM_DEFAULT_ENGINE_H
#define OVK_SIM_DEFAULT_ENGINE_H

#include "sim/out_buffer.h"
#include "sim/secret_bytes.h"
#include "sim/sim_config.h"
#include "sim/token_seal.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tpxsim {

inline constexpr uint32_t kDefaultVersion = VersionOfGeneration(kDefaultGeneration);
// compat: session handles are random below 2^31: pages send them back as text that the
// plug-in reads as a signed 32-bit number, so a larger handle would not come back.
inline constexpr uint32_t kSessionHandleBound = 0x80000000u;
inline constexpr uint32_t kFirstInstance = 100;
inline constexpr uint32_t kFirstNfcSession = 1;
// Size of the byte strings the plain data answers carry.
inline constexpr std::size_t kDefaultBlobLength = 16;
inline constexpr std::size_t kNfcSessionIdLength = 4;
// Data type of the NFC initialisation command, answered with a session id.
inline constexpr uint16_t kNfcInitDataType = 520;
// Data type of secure (SVP) messages sent and received as applet data.
inline constexpr uint16_t kSvpDataType = 600;
// Data type reserved for the simulation: data sent with it is a card held to the
// reader (optionally its UID, at most kMaxCardUidBytes bytes).
inline constexpr uint16_t kCardTapDataType = 0x7F01;
inline constexpr std::size_t kMaxCardUidBytes = 10;
// The pause before each event of a card tap.
inline constexpr std::chrono::milliseconds kCardTapPause{400};
// Provisioning sessions open at once; beyond it the oldest is dropped.
inline constexpr std::size_t kMaxOpenSessions = 64;

// NFC event codes a card tap produces.
inline constexpr uint16_t kNfcCardDetected = 1;
inline constexpr uint16_t kNfcCardProcessed = 2;
inline constexpr uint16_t kNfcCardInProgress = 4;

// Not thread-safe: the caller holds the engine's lock.
class DefaultEngine {
public:
    using Clock = std::function<int64_t()>;

    explicit DefaultEngine(EnvLookup env = ProcessEnvironment(), Clock clock = SystemClock());

    static Clock SystemClock() {
        return [] { return static_cast<int64_t>(std::time(nullptr)); };
    }

    // A fresh session handle: random, non-zero, below kSessionHandleBound and none of
    // an open session's, so that one caller's handle tells nothing of another's, as
    // with a real engine. Throws std::runtime_error when no random bytes are to be had.
    uint32_t NextSession() const;
    uint32_t NextInstance() { return nextInstance_++; }

    // The applet an instance was started for; empty when the engine did not start it.
    std::string AppOfInstance(uint32_t inst) const;
    // Remembers an instance started on a script's word.
    void NoteInstance(const char *app, uint32_t inst);

    int32_t GetVersion(uint32_t version, uint32_t *out) const;
    int32_t Install(const char *app, const std::string *packagePath);
    int32_t Uninstall(const char *app);
    int32_t GetOtpsStatus(const char *app, uint32_t *status);
    int32_t StartProvisioning(const std::string &app, uint32_t *sess);
    int32_t StartInstance(const char *app, uint32_t *inst);
    void StopInstance(uint32_t inst);
    int32_t EndProvisioning(const std::string &app, uint32_t sess, OutBuffer &token);
    int32_t GetSvpMessage(const std::string &app, uint32_t sess, OutBuffer &message);
    int32_t ProcessSvpMessage(const std::string &app, uint32_t sess, const uint8_t *data,
                              uint16_t len);
    // A card tap fills tapEvents with the event blocks to deliver, in order.
    int32_t SendData(const std::string &app, uint32_t sess, uint16_t type, const uint8_t *data,
                     uint16_t len, std::vector<std::vector<uint8_t>> &tapEvents);
    int32_t ReceiveData(const std::string &app, uint32_t sess, uint16_t type, OutBuffer &data);
    int32_t SendAndReceiveData(const std::string &app, uint32_t sess, uint16_t type,
                               OutBuffer &data);
    int32_t GetCapabilities(uint16_t type, OutBuffer &record) const;
    int32_t GetOtp(const std::string &app, const uint8_t *token, uint16_t tokenLen, OutBuffer &otp,
                   OutBuffer &newToken);

    // An applet that unregistered its event callback must initialise NFC again.
    void ForgetNfc(const std::string &app) { nfcReady_.erase(app); }
    bool NfcReady(const std::string &app) const { return nfcReady_.count(app) != 0; }

    // Forgets the installed applets, on disk as well (tests start from a clean engine).
    void ForgetInstalled();

private:
    struct Session {
        std::string app;
        std::string nonceHex;
        std::optional<SecretBytes> seed;
        uint64_t opened = 0; // order of opening, for dropping the oldest
    };

    Session *FindSession(const std::string &app, uint32_t sess, const char *what);
    // The sealing key, read (or made) on first use. Throws std::runtime_error.
    const SealingKey &Key();
    std::string StatePath(const char *file) const;
    void LoadInstalled();
    // Throws std::runtime_error when the list cannot be written.
    void SaveInstalled() const;

    EnvLookup env_;
    Clock clock_;
    uint64_t sessionsOpened_ = 0;
    uint32_t nextInstance_ = kFirstInstance;
    uint32_t nextNfcSession_ = kFirstNfcSession;
    uint8_t tapCount_ = 0;
    std::map<uint32_t, Session> sessions_;
    std::map<uint32_t, std::string> instances_;
    std::set<std::string> nfcReady_;
    std::set<std::string> installed_;
    bool installedLoaded_ = false;
    std::optional<SealingKey> key_;
    std::string keyDir_;
};

} // namespace tpxsim

#endif
