#include "sim/default_engine.h"

#include "sim/call_record.h"
#include "sim/engine_results.h"
#include "sim/svp_messages.h"
#include "sim/totp.h"
#include "sim/windows_posix.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace tpxsim {
namespace {

// Seeds that keep the byte strings of different answers apart.
constexpr uint32_t kDataSeed = 0xDA7A0000;
constexpr uint32_t kCapsSeed = 0xCA950000;

// The UID a tap without one reports: a 7-byte UID as common cards have.
constexpr uint8_t kDefaultCardUid[] = {0x04, 0xA2, 0x2B, 0x19, 0x7C, 0x5D, 0x80};
// Two progress bytes of the "in progress" event: step 1 of 2.
constexpr uint8_t kTapProgressDone = 1;
constexpr uint8_t kTapProgressTotal = 2;
constexpr uint8_t kNfcEventClass = 1;
// Longest installed-applets file read back.
constexpr std::size_t kMaxInstalledFileBytes = 1u << 20;

// Deterministic bytes from a seed (xorshift32), so equal calls give equal answers.
std::vector<uint8_t> PlausibleBytes(uint32_t seed, std::size_t length) {
    // Zero is a fixed point of xorshift and would yield nothing but zero bytes, hence the
    // substitute. Seed 1 steps to 0x2001, is unchanged by the right shift, then becomes 0x42021,
    // so its first byte is 0x21.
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

// The engine says why it refused on stderr: the result code alone rarely tells a
// person what to change.
int32_t Refuse(int32_t rc, const std::string &why) {
    std::fprintf(stderr, "tpxsim: %s\n", why.c_str());
    return rc;
}

// The answer for an output whose content is known: rc 11 with the need when it does
// not fit, else written whole.
int32_t Give(OutBuffer &out, const std::vector<uint8_t> &bytes) {
    if (out.LengthNull())
        return kRcInvalidArgument;
    // The size test comes before the buffer test, so a caller may ask for the size with a NULL
    // buffer and capacity 0: a 4-byte answer then sets the length to 4 and returns 11. A NULL
    // buffer with enough claimed capacity is an invalid argument instead.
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

// The text is twice as long as the byte count. A failing generator throws, so a nonce is never
// built from the zero-filled vector.
std::string RandomHex(std::size_t bytes) {
    std::vector<uint8_t> random(bytes);
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        throw std::runtime_error("no random bytes");
    return ToHex(random.data(), random.size());
}

// Builds the seven bytes every event starts with; the code travels high byte first, so 0x0102
// would be sent as 01 02. SendData appends the card UID to the detected event only.
std::vector<uint8_t> NfcEvent(uint8_t sequence, uint16_t code, uint8_t arg0, uint8_t arg1) {
    return {sequence,
            kNfcEventClass,
            0x00, // the event is the registered applet's own
            static_cast<uint8_t>(code >> 8),
            static_cast<uint8_t>(code),
            arg0,
            arg1};
}

std::string Quoted(const std::string &text) {
    return "\"" + text + "\"";
}

} // namespace

DefaultEngine::DefaultEngine(EnvLookup env, Clock clock)
    : env_(std::move(env)), clock_(std::move(clock)) {}

// An unknown instance, or one started with a null app and never noted, gives an empty name, which
// SendData refuses for a card tap.
std::string DefaultEngine::AppOfInstance(uint32_t inst) const {
    auto it = instances_.find(inst);
    return it != instances_.end() ? it->second : std::string();
}

void DefaultEngine::NoteInstance(const char *app, uint32_t inst) {
    if (app != nullptr)
        instances_[inst] = app;
}

int32_t DefaultEngine::GetVersion(uint32_t version, uint32_t *out) const {
    if (out == nullptr)
        return kRcInvalidArgument;
    *out = version;
    return kRcSuccess;
}

int32_t DefaultEngine::Install(const char *app, const std::string *packagePath) {
    if (app == nullptr)
        return kRcInvalidArgument;
    // Without a path the page handed the package itself; with one it must be there.
    if (packagePath != nullptr) {
        // stat follows symbolic links, so a link to a regular file passes while a directory does
        // not. Only the presence of the package is tested; its content is not read here.
        struct stat st {};
        if (::stat(packagePath->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return Refuse(kRcPackageNotFound, "no applet package at " + Quoted(*packagePath));
    }
    try {
        LoadInstalled();
        // The file is rewritten only when the name is new, so a repeated install succeeds without
        // touching the disk.
        if (installed_.insert(app).second)
            SaveInstalled();
    } catch (const std::exception &e) {
        // SaveInstalled is the step that can fail after the insert, so the name is taken out again
        // to keep memory in line with the file. If loading failed, nothing was inserted and the
        // erase does nothing.
        installed_.erase(app);
        return Refuse(kRcStateUnavailable, std::string("cannot record the install: ") + e.what());
    }
    return kRcSuccess;
}

int32_t DefaultEngine::Uninstall(const char *app) {
    if (app == nullptr)
        return kRcInvalidArgument;
    // compat: removing what is not there succeeds: the applet is gone either way
    try {
        LoadInstalled();
        if (installed_.erase(app) != 0)
            SaveInstalled();
    } catch (const std::exception &e) {
        return Refuse(kRcStateUnavailable, std::string("cannot record the uninstall: ") + e.what());
    }
    return kRcSuccess;
}

int32_t DefaultEngine::GetOtpsStatus(const char *app, uint32_t *status) {
    if (app == nullptr || status == nullptr)
        return kRcInvalidArgument;
    try {
        // A malformed file is reported as a failure and leaves *status unset, rather than passing
        // for "not installed".
        LoadInstalled();
    } catch (const std::exception &e) {
        return Refuse(kRcStateUnavailable, e.what());
    }
    *status = installed_.count(app) != 0 ? 1 : 0;
    return kRcSuccess;
}

void DefaultEngine::ForgetInstalled() {
    installed_.clear();
    // Marking the empty set as loaded stops a later LoadInstalled from bringing the old names
    // back, even when the unlink below fails.
    installedLoaded_ = true;
    try {
        if (::unlink(StatePath(kInstalledFileName).c_str()) != 0 && errno != ENOENT)
            std::fprintf(stderr, "tpxsim: cannot remove the installed-applets file: %s\n",
                         std::strerror(errno));
    } catch (const std::exception &) {
        // No state directory at all: nothing on disk to forget.
    }
}

int32_t DefaultEngine::StartProvisioning(const std::string &app, uint32_t *sess) {
    if (sess == nullptr)
        return kRcInvalidArgument;
    Session session;
    session.app = app;
    session.nonceHex = RandomHex(kSvpNonceBytes);
    // The running count serves as the session's age: the smallest value marks the oldest session,
    // which is the one evicted below.
    session.opened = sessionsOpened_++;
    uint32_t handle = NextSession();
    // Makes room before inserting, so at most kMaxOpenSessions stay open. The evicted handle
    // becomes unknown, and later calls with it fail in FindSession. NextSession ran before the
    // eviction, so the new handle also differs from the one just dropped.
    if (sessions_.size() >= kMaxOpenSessions) {
        auto oldest = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
            if (it->second.opened < oldest->second.opened)
                oldest = it;
        sessions_.erase(oldest);
    }
    sessions_[handle] = std::move(session);
    *sess = handle;
    return kRcSuccess;
}

// Draws random handles until one is free. The remainder keeps them in 1 to kSessionHandleBound -
// 1, with 0 redrawn; the loop ends only if that range is larger than the number of open sessions.
uint32_t DefaultEngine::NextSession() const {
    for (;;) {
        uint32_t random = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&random), sizeof random) != 1)
            throw std::runtime_error("no random bytes");
        const uint32_t handle = random % kSessionHandleBound;
        if (handle != 0 && sessions_.count(handle) == 0)
            return handle;
    }
}

int32_t DefaultEngine::StartInstance(const char *app, uint32_t *inst) {
    if (inst == nullptr)
        return kRcInvalidArgument;
    *inst = NextInstance();
    // A null app leaves the instance without a name, yet the start still succeeds.
    NoteInstance(app, *inst);
    return kRcSuccess;
}

void DefaultEngine::StopInstance(uint32_t inst) {
    instances_.erase(inst);
}

// A session opened for another applet is refused exactly like one that does not exist. The pointer
// refers into sessions_, so it must not be used after that entry is erased; what names the
// operation in the stderr text.
DefaultEngine::Session *DefaultEngine::FindSession(const std::string &app, uint32_t sess,
                                                   const char *what) {
    auto it = sessions_.find(sess);
    if (it == sessions_.end() || it->second.app != app) {
        Refuse(kRcUnknownSession, std::string(what) + ": no open provisioning session " +
                                      std::to_string(sess) + " for applet " + Quoted(app));
        return nullptr;
    }
    return &it->second;
}

// The session's state picks the message: hello with the nonce until a seed has arrived, ready from
// then on. Reading changes nothing, so a call that got 11 can be repeated with more room.
int32_t DefaultEngine::GetSvpMessage(const std::string &app, uint32_t sess, OutBuffer &message) {
    Session *session = FindSession(app, sess, "secure message");
    if (session == nullptr)
        return kRcUnknownSession;
    return Give(message,
                session->seed ? SvpReadyMessage(sess) : SvpHelloMessage(sess, session->nonceHex));
}

int32_t DefaultEngine::ProcessSvpMessage(const std::string &app, uint32_t sess, const uint8_t *data,
                                         uint16_t len) {
    Session *session = FindSession(app, sess, "secure message");
    if (session == nullptr)
        return kRcUnknownSession;
    // A session takes one seed only; a second message cannot replace it.
    if (session->seed)
        return Refuse(kRcMessageRefused,
                      "session " + std::to_string(sess) + " has its seed already");
    try {
        // A refused message throws before the assignment, so the session stays without a seed and
        // may be sent another message.
        session->seed = ReadSvpSeedMessage(data, len, session->nonceHex);
    } catch (const std::invalid_argument &e) {
        return Refuse(kRcMessageRefused, "secure message of session " + std::to_string(sess) +
                                             " refused: " + e.what());
    }
    return kRcSuccess;
}

// Seals the session's seed for this applet and closes the session once the token is handed over.
// The length pointer is tested first, so a NULL one is refused before any session lookup.
int32_t DefaultEngine::EndProvisioning(const std::string &app, uint32_t sess, OutBuffer &token) {
    if (token.LengthNull())
        return kRcInvalidArgument;
    Session *session = FindSession(app, sess, "end of provisioning");
    if (session == nullptr)
        return kRcUnknownSession;
    if (!session->seed)
        return Refuse(kRcNotProvisioned, "session " + std::to_string(sess) +
                                             " received no seed, so there is nothing to seal");
    std::vector<uint8_t> sealed;
    try {
        OtpSecret secret{*session->seed, kTotpDigits, kTotpPeriodSeconds};
        sealed = SealOtpSecret(Key(), app, secret);
    } catch (const std::exception &e) {
        return Refuse(kRcStateUnavailable, std::string("cannot seal the token: ") + e.what());
    }
    int32_t rc = Give(token, sealed);
    // compat: the session outlives an 11 so the page's retry with more room succeeds
    if (rc == kRcSuccess)
        sessions_.erase(sess);
    return rc;
}

int32_t DefaultEngine::SendData(const std::string &app, uint32_t sess, uint16_t type,
                                const uint8_t *data, uint16_t len,
                                std::vector<std::vector<uint8_t>> &tapEvents) {
    if (type == kSvpDataType)
        return ProcessSvpMessage(app, sess, data, len);
    // compat: data of a type this engine does not know is taken silently
    if (type != kCardTapDataType)
        return kRcSuccess;
    // Tested before the tap counter moves, so a refused tap uses up no sequence number. The applet
    // gets ready through a successful kNfcInitDataType call to SendAndReceiveData.
    if (app.empty() || !NfcReady(app))
        return Refuse(kRcNfcNotReady,
                      "card tap for applet " + Quoted(app) + ", which has not enabled NFC events");
    // NULL data is fine with length 0, which selects the default UID below; NULL with a count is
    // refused before it could be dereferenced.
    if (len > kMaxCardUidBytes || (len > 0 && data == nullptr))
        return Refuse(kRcMessageRefused,
                      "a card UID has at most " + std::to_string(kMaxCardUidBytes) + " bytes");
    // compat: byte 0 counts taps; the plug-in does not read it
    const uint8_t sequence = tapCount_++;
    std::vector<uint8_t> detected = NfcEvent(sequence, kNfcCardDetected, 0, 0);
    if (len > 0)
        detected.insert(detected.end(), data, data + len);
    else
        detected.insert(detected.end(), std::begin(kDefaultCardUid), std::end(kDefaultCardUid));
    // One tap yields three events in the order detected, in progress, processed, all with the same
    // sequence byte. tapEvents is assigned only here, so other data types and refusals leave it as
    // it was.
    tapEvents = {std::move(detected),
                 NfcEvent(sequence, kNfcCardInProgress, kTapProgressDone, kTapProgressTotal),
                 NfcEvent(sequence, kNfcCardProcessed, 0, 0)};
    return kRcSuccess;
}

int32_t DefaultEngine::ReceiveData(const std::string &app, uint32_t sess, uint16_t type,
                                   OutBuffer &data) {
    if (type == kSvpDataType)
        return GetSvpMessage(app, sess, data);
    // Mixing session and type into the seed gives the same blob for the same pair on every call,
    // so a retry after 11 sees the same bytes.
    return Give(data, PlausibleBytes(kDataSeed ^ (sess << 16) ^ type, kDefaultBlobLength));
}

int32_t DefaultEngine::SendAndReceiveData(const std::string &app, uint32_t sess, uint16_t type,
                                          OutBuffer &data) {
    if (type != kNfcInitDataType)
        return ReceiveData(app, sess, type, data);
    uint32_t id = nextNfcSession_;
    // Most significant byte first, as the NFC session id travels.
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                                  static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    int32_t rc = Give(data, bytes);
    // The id advances and the applet becomes ready only when the id was delivered. After an 11 the
    // retry gets the same id, and a tap in between is not enabled by the failed call.
    if (rc == kRcSuccess) {
        ++nextNfcSession_;
        nfcReady_.insert(app);
    }
    return rc;
}

int32_t DefaultEngine::GetCapabilities(uint16_t type, OutBuffer &record) const {
    return Give(record, PlausibleBytes(kCapsSeed ^ type, kDefaultBlobLength));
}

// Opens the token, computes the current password and returns it with a freshly sealed token. Both
// outputs are checked before either is written, and both results are made before the first write,
// so a failure never leaves just one of them filled.
int32_t DefaultEngine::GetOtp(const std::string &app, const uint8_t *token, uint16_t tokenLen,
                              OutBuffer &otp, OutBuffer &newToken) {
    if (otp.LengthNull() || newToken.LengthNull())
        return kRcInvalidArgument;
    std::optional<OtpSecret> secret;
    try {
        secret = OpenOtpSecret(Key(), app, token, tokenLen);
    } catch (const std::exception &e) {
        return Refuse(kRcStateUnavailable, std::string("cannot open the token: ") + e.what());
    }
    // Opening can fail without an exception, leaving secret empty, so that is tested before its
    // fields are read. A zero period would make the time step a division by zero.
    if (!secret || secret->digits < kMinTotpDigits || secret->digits > kMaxTotpDigits ||
        secret->period == 0)
        return Refuse(kRcTokenRefused, "the token is not one this engine sealed for applet " +
                                           Quoted(app) + " (changed, foreign or malformed)");
    // compat: one 11 reports both needs; the renewed token is as long as the one given
    if (otp.Capacity() < secret->digits || newToken.Capacity() < tokenLen) {
        otp.SetLength(secret->digits);
        newToken.SetLength(tokenLen);
        return kRcBufferTooSmall;
    }
    // Checked after the sizes, so a NULL buffer with too little capacity still gets the needed
    // lengths and 11.
    if (otp.BufferNull() || newToken.BufferNull())
        return kRcInvalidArgument;
    std::vector<uint8_t> renewed;
    std::string code;
    try {
        code = Totp(secret->seed.data(), secret->seed.size(), clock_(), secret->digits,
                    secret->period);
        renewed = SealOtpSecret(Key(), app, *secret);
    } catch (const std::exception &e) {
        return Refuse(kRcInternalError, std::string("cannot make the password: ") + e.what());
    }
    otp.Write(std::vector<uint8_t>(code.begin(), code.end()));
    otp.SetLength(static_cast<uint32_t>(code.size()));
    OPENSSL_cleanse(&code[0], code.size());
    newToken.Write(renewed);
    newToken.SetLength(static_cast<uint32_t>(renewed.size()));
    return kRcSuccess;
}

// Looks up the state directory on every call and keeps the key while it stays the same. The
// returned reference holds only until a call finds another directory.
const SealingKey &DefaultEngine::Key() {
    std::string dir = StateDirectory(env_);
    if (!key_ || keyDir_ != dir) {
        // Dropped first, so if LoadOrCreate throws no key of the former directory remains and the
        // next call tries again.
        key_.reset();
        key_ = SealingKey::LoadOrCreate(dir);
        keyDir_ = dir;
    }
    return *key_;
}

std::string DefaultEngine::StatePath(const char *file) const {
    return StateDirectory(env_) + "/" + file;
}

// Fills the set once per object. A file that cannot be opened counts as an empty list, while
// malformed content throws and leaves installedLoaded_ false, so the next call reads it again.
void DefaultEngine::LoadInstalled() {
    if (installedLoaded_)
        return;
    const std::string path = StatePath(kInstalledFileName);
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::string text;
        // One byte beyond the limit is requested so that an oversized file shows: reading 1048577
        // bytes means it exceeds 1048576. gcount then trims the text to what was read.
        text.resize(kMaxInstalledFileBytes + 1);
        in.read(&text[0], static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value root;
        std::string errors;
        if (text.size() > kMaxInstalledFileBytes ||
            !reader->parse(text.data(), text.data() + text.size(), &root, &errors) ||
            !root.isObject() || !root["installed"].isArray())
            throw std::runtime_error(path + " is not an installed-applets file");
        for (const Json::Value &name : root["installed"])
            if (name.isString())
                installed_.insert(name.asString());
    }
    installedLoaded_ = true;
}

// Writes the whole set, not a change to it, so LoadInstalled must have run before or names already
// on disk would be lost.
void DefaultEngine::SaveInstalled() const {
    const std::string dir = StateDirectory(env_);
    EnsureDirectory(dir);
    Json::Value root(Json::objectValue);
    root["installed"] = Json::Value(Json::arrayValue);
    for (const std::string &name : installed_)
        root["installed"].append(name);
    Json::StreamWriterBuilder builder;
    const std::string text = Json::writeString(builder, root) + "\n";
    // Written aside and renamed into place, so a reader never sees half a file.
    const std::string path = dir + "/" + kInstalledFileName;
    // The temporary file sits in the same directory, since rename cannot cross file systems; the
    // process id keeps two processes from writing to one temporary file.
    const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + temp + ": " + std::strerror(errno));
    const char *p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // write may take only part of the text, so the loop advances by what was accepted; an
        // interrupted call is simply repeated.
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The message is saved before close and unlink, either of which may change errno.
            std::string why = std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            throw std::runtime_error("cannot write " + temp + ": " + why);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // close can report a delayed write error, so it must succeed before the rename replaces the
    // previous file. On failure the former list stays in place.
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        std::string why = std::strerror(errno);
        ::unlink(temp.c_str());
        throw std::runtime_error("cannot put " + path + " in place: " + why);
    }
}

} // namespace tpxsim
