// One-time passwords: the engine turns an encrypted token and vendor data into a
// password and, when it has one, a renewed token. Neither the password nor any token
// is ever logged, and their buffers are wiped before they are released.
#include "common/base64.h"
#include "engine/token_store.h"
#include "engine/tpx_req_handler.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace ovk {
namespace {

// Capacities and lengths the engine sees are 16-bit.
constexpr uint32_t kLengthModulus = 0x10000;

void Wipe(void *data, std::size_t size) {
    if (data && size)
        explicit_bzero(data, size);
}

// A heap buffer for secret bytes. Allocated without being filled (its size comes
// from the request); wiped before it is released.
class SecretBuffer {
public:
    SecretBuffer() = default;
    ~SecretBuffer() { Wipe(m_data.get(), m_size); }
    SecretBuffer(const SecretBuffer &) = delete;
    SecretBuffer &operator=(const SecretBuffer &) = delete;

    uint8_t *Allocate(std::size_t size) {
        Wipe(m_data.get(), m_size);
        m_data.reset();
        m_size = 0;
        m_data.reset(new uint8_t[size]);
        m_size = size;
        return m_data.get();
    }
    uint8_t *data() const { return m_data.get(); }

private:
    std::unique_ptr<uint8_t[]> m_data;
    std::size_t m_size = 0;
};

// The token as the store hands it out, wiped when the operation ends.
struct StoredToken {
    std::vector<uint8_t> bytes;
    StoredToken() = default;
    ~StoredToken() { WipeTokenBytes(bytes); }
    StoredToken(const StoredToken &) = delete;
    StoredToken &operator=(const StoredToken &) = delete;
};

// Wipes the request's copy of the token text when the operation ends.
class TextWiper {
public:
    explicit TextWiper(std::string *text) : m_text(text) {}
    ~TextWiper() {
        if (m_text)
            Wipe(m_text->data(), m_text->size());
    }
    TextWiper(const TextWiper &) = delete;
    TextWiper &operator=(const TextWiper &) = delete;

private:
    std::string *m_text;
};

uint16_t Low16(const std::string &number) {
    return static_cast<uint16_t>(ToLong32(number));
}

// The steps up to the answer; every way out leaves its codes in result.
void RunGetOtp(TpxReqHandler &handler, ParamMap &result, const uint8_t *body, uint32_t bodyLength,
               const char *origin) {
    TPX_GetOTP_t getOtp = handler.m_entries.m_procAddrTPXGetOTP;
    if (!handler.CheckEntryPoint(getOtp, result))
        return;

    ParamMap params = TpxReqHandler::ReadBody(body, bodyLength);
    auto tokenText = params.find("b64tokendata");
    TextWiper wipeTokenText(tokenText != params.end() ? &tokenText->second : nullptr);
    auto app = params.find("appname");
    auto sess = params.find("sessionhandle");
    auto otpCap = params.find("expotplen");
    auto tokenCap = params.find("expenctokenlen");
    auto vendorText = params.find("b64vendordata");
    if (params.empty() || app == params.end() || app->second.size() > kMaxAppNameChars ||
        sess == params.end() || otpCap == params.end() || tokenCap == params.end() ||
        vendorText == params.end()) {
        result["pluginRetCode"] = "12";
        result["fnRetCode"] = "13";
        return;
    }

    // The token: given as Base64, else loaded from the store by file name, from the
    // directory the caller's origin files into.
    SecretBuffer decodedToken;
    StoredToken stored;
    const uint8_t *token = nullptr;
    std::size_t tokenLength = 0;
    if (tokenText != params.end() && !tokenText->second.empty()) {
        const std::string &text = tokenText->second;
        uint8_t *bytes = decodedToken.Allocate(text.size());
        tokenLength = DecodeBase64(text.data(), text.size(), bytes);
        token = bytes;
    } else {
        auto fileName = params.find("enctokenfilename");
        uint32_t loaded =
            LoadToken(OriginDomain(origin),
                      fileName != params.end() ? fileName->second : std::string(), stored.bytes);
        tokenLength = std::min<std::size_t>(loaded, stored.bytes.size());
        token = stored.bytes.data();
    }

    // Only the first (length modulo 65 536) characters of the vendor data count.
    std::size_t vendorChars = vendorText->second.size() % kLengthModulus;
    SecretBuffer vendor;
    std::size_t vendorLength = 0;
    if (vendorChars > 0) {
        vendorLength =
            DecodeBase64(vendorText->second.data(), vendorChars, vendor.Allocate(vendorChars));
    }

    // One byte beyond the password capacity, as the engine expects.
    const uint16_t otpCapacity = Low16(otpCap->second);
    SecretBuffer otp;
    if (otpCapacity > 0)
        otp.Allocate(std::size_t(otpCapacity) + 1);
    uint16_t otpLength = otpCapacity;

    const uint16_t newTokenCapacity = Low16(tokenCap->second);
    SecretBuffer newToken;
    if (newTokenCapacity > 0)
        newToken.Allocate(newTokenCapacity);
    uint16_t newTokenLength = newTokenCapacity;

    int32_t rc =
        getOtp(app->second.c_str(), static_cast<uint32_t>(ToLong32(sess->second)),
               static_cast<uint16_t>(tokenLength), token, static_cast<uint16_t>(vendorLength),
               vendorLength > 0 ? vendor.data() : nullptr, &otpLength, otp.data(), &newTokenLength,
               newToken.data());
    result["fnRetCode"] = NumberText(static_cast<uint32_t>(rc));

    if (rc == 11) {
        result["requiredOTPDataLen"] = NumberText(static_cast<uint32_t>(otpLength));
        result["requiredEncTokenDataLen"] = NumberText(static_cast<uint32_t>(newTokenLength));
        return;
    }
    if (rc != 0)
        return;
    // An engine that claims more than it was offered gets no read past the buffer.
    if (otpLength > 0 && otp.data()) {
        result["b64Data"] = EncodeBase64Line(otp.data(), std::min(otpLength, otpCapacity));
        result["pluginRetCode"] = "0";
    }
    if (newTokenLength > 0 && newToken.data()) {
        result["b64EncToken"] =
            EncodeBase64Line(newToken.data(), std::min(newTokenLength, newTokenCapacity));
        result["pluginRetCode"] = "0";
    }
}

} // namespace

ParamMap TpxReqHandler::TpxGetOTP(const ParamMap &, const uint8_t *body, uint32_t bodyLength,
                                  const char *origin) {
    ParamMap result = StartResult();
    try {
        RunGetOtp(*this, result, body, bodyLength, origin);
    } catch (const std::bad_alloc &) {
        result["pluginRetCode"] = "14";
    } catch (...) {
        result["pluginRetCode"] = "13";
    }
    LogResult("GetOTP", result);
    return result;
}

} // namespace ovk
