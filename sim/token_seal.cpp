#include "sim/token_seal.h"

#include "sim/sim_config.h"
#include "sim/windows_posix.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tpxsim {
namespace {

constexpr uint8_t kMagic[4] = {'O', 'V', 'K', 'T'};
// Caps a token at 5 + 12 + 2 + 255 + 16 = 290 bytes.
constexpr std::size_t kMaxSeedInToken = 255;

std::string Errno(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Reads an existing key file; nothing when it does not exist.
std::optional<SecretBytes> ReadKeyFile(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw std::runtime_error(Errno("cannot open the key file " + path));
    }
    FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw std::runtime_error(Errno("cannot examine the key file " + path));
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error("the key file " + path + " is not a regular file");
    // Windows has no mode bits to look at: the state directory's ACL keeps others out.
    if (!kWindows && (st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw std::runtime_error("the key file " + path + " has mode " + mode +
                                 "; it must be readable by its owner only (mode 0600)");
    }
    if (st.st_size != static_cast<off_t>(kSealKeyBytes))
        throw std::runtime_error("the key file " + path + " holds " + std::to_string(st.st_size) +
                                 " bytes, not " + std::to_string(kSealKeyBytes));
    SecretBytes key(kSealKeyBytes);
    std::size_t got = 0;
    while (got < key.size()) {
        ssize_t n = ::read(fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(Errno("cannot read the key file " + path));
        got += static_cast<std::size_t>(n);
    }
    return key;
}

// Moves data and size past what each write() took, so a short write resumes where it stopped.
void WriteAll(int fd, const uint8_t *data, std::size_t size, const std::string &path) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(Errno("cannot write " + path));
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Makes a new key file. false when another process linked one into place first.
bool CreateKeyFile(const std::string &dir, const std::string &path) {
    EnsureDirectory(dir);
    uint8_t suffix[8];
    if (RAND_bytes(suffix, sizeof suffix) != 1)
        throw std::runtime_error("no random bytes for the key file's temporary name");
    char hex[sizeof suffix * 2 + 1];
    // Each call writes two digits and a NUL, which the next one overwrites: 8 bytes become 16
    // digits plus the last NUL.
    for (std::size_t i = 0; i < sizeof suffix; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", suffix[i]);
    // The temporary file sits in the key's own directory because link() cannot cross file systems.
    const std::string temp = dir + "/." + kKeyFileName + "." + hex;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error(Errno("cannot create " + temp));
    bool linked = false;
    try {
        // Declared inside the try block, so the descriptor is closed before either unlink below.
        FdCloser closer{fd};
        SecretBytes key(kSealKeyBytes);
        if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
            throw std::runtime_error("no random bytes for the sealing key");
        WriteAll(fd, key.data(), key.size(), temp);
        // Flushed before link(), so the final name does not appear ahead of the key's bytes.
        if (::fsync(fd) != 0)
            throw std::runtime_error(Errno("cannot flush " + temp));
        // link() fails when the name exists: the first process to get there wins and
        // every other one reads its key.
        if (::link(temp.c_str(), path.c_str()) == 0)
            linked = true;
        else if (errno != EEXIST)
            throw std::runtime_error(Errno("cannot put the key file in place at " + path));
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    ::unlink(temp.c_str());
    return linked;
}

// The name needs no length field: the header is fixed at 5 bytes and the name takes all the rest,
// so two different names cannot give the same bytes.
std::vector<uint8_t> AuthenticatedData(const uint8_t *header, const std::string &app) {
    std::vector<uint8_t> aad(kTokenHeaderBytes + app.size());
    std::memcpy(aad.data(), header, kTokenHeaderBytes);
    if (!app.empty())
        std::memcpy(aad.data() + kTokenHeaderBytes, app.data(), app.size());
    return aad;
}

} // namespace

SealingKey SealingKey::LoadOrCreate(const std::string &stateDir) {
    const std::string path = stateDir + "/" + kKeyFileName;
    if (auto key = ReadKeyFile(path))
        return SealingKey(std::move(*key));
    CreateKeyFile(stateDir, path);
    // Reads the file whatever CreateKeyFile returned: if another process won the link, its key is
    // the one to use, not the one made here.
    if (auto key = ReadKeyFile(path))
        return SealingKey(std::move(*key));
    throw std::runtime_error("the key file " + path + " vanished right after it was made");
}

std::vector<uint8_t> SealOtpSecret(const SealingKey &key, const std::string &app,
                                   const OtpSecret &secret) {
    // Digits and period get one byte each, so 256 would wrap to 0 if let through.
    if (secret.seed.size() > kMaxSeedInToken || secret.digits > 0xff || secret.period > 0xff)
        throw std::invalid_argument("the OTP secret does not fit a token");
    SecretBytes plain(2 + secret.seed.size());
    plain.data()[0] = static_cast<uint8_t>(secret.digits);
    plain.data()[1] = static_cast<uint8_t>(secret.period);
    if (!secret.seed.empty())
        std::memcpy(plain.data() + 2, secret.seed.data(), secret.seed.size());

    // GCM ciphertext is as long as its input: a 20-byte seed gives 22 plain bytes and a token of 5
    // + 12 + 22 + 16 = 55 bytes.
    std::vector<uint8_t> token(kTokenHeaderBytes + kSealNonceBytes + plain.size() + kSealTagBytes);
    std::memcpy(token.data(), kMagic, sizeof kMagic);
    token[4] = kTokenFormat;
    uint8_t *nonce = token.data() + kTokenHeaderBytes;
    uint8_t *cipher = nonce + kSealNonceBytes;
    uint8_t *tag = cipher + plain.size();
    // A fresh nonce for every seal: a key must never see one twice.
    if (RAND_bytes(nonce, static_cast<int>(kSealNonceBytes)) != 1)
        throw std::runtime_error("no random bytes for the token nonce");

    // Needs the magic and format already in token, as the header is copied from there.
    std::vector<uint8_t> aad = AuthenticatedData(token.data(), app);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    int tail = 0;
    // The order matters: a null output buffer marks the data as authenticated only, that step must
    // come before the plaintext, and the tag exists only after the final call. No nonce length is
    // set because 12 bytes is GCM's default.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher, &n, plain.data(), static_cast<int>(plain.size())) !=
            1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + n, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagBytes),
                            tag) != 1)
        throw std::runtime_error("AES-256-GCM sealing failed");
    return token;
}

std::optional<OtpSecret> OpenOtpSecret(const SealingKey &key, const std::string &app,
                                       const uint8_t *token, std::size_t length) {
    // The length test comes first, so the header reads after it stay in bounds.
    if (token == nullptr || length < kTokenOverheadBytes ||
        std::memcmp(token, kMagic, sizeof kMagic) != 0 || token[4] != kTokenFormat)
        return std::nullopt;
    const uint8_t *nonce = token + kTokenHeaderBytes;
    const uint8_t *cipher = nonce + kSealNonceBytes;
    // Cannot wrap: at least 35 bytes passed the check above, which leaves 2 or more for digits and
    // period.
    const std::size_t cipherLength = length - kTokenHeaderBytes - kSealNonceBytes - kSealTagBytes;
    // OpenSSL takes the expected tag through a non-const pointer.
    uint8_t tag[kSealTagBytes];
    std::memcpy(tag, cipher + cipherLength, kSealTagBytes);

    std::vector<uint8_t> aad = AuthenticatedData(token, app);
    SecretBytes plain(cipherLength);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    int tail = 0;
    // plain holds unverified bytes until the final call has compared the tag, so nothing is read
    // from it before that.
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &n, cipher, static_cast<int>(cipherLength)) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagBytes),
                            tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &tail) != 1)
        return std::nullopt; // the tag does not match: changed, foreign or another applet's

    OtpSecret secret;
    secret.digits = plain.data()[0];
    secret.period = plain.data()[1];
    secret.seed = SecretBytes(plain.data() + 2, plain.size() - 2);
    return secret;
}

} // namespace tpxsim
