// One-time passwords: the engine turns an encrypted token and vendor data into a
// password and, when it has one, a renewed token. Neither the password nor any token
// is ever logged, and their buffers are wiped before they are released.
#include "common/base64.h"
#include "common/secret.h"
#include "engine/operation.h"
#include "engine/token_store.h"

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

uint16_t Low16(const std::string &number) {
    return static_cast<uint16_t>(ToLong32(number));
}

} // namespace

void TpxGetOTP(OperationContext &context, ParamMap &result, const OperationInput &input) {
    // compat: TPX_GetOTP on every generation; TPX3_GetOTP is never called
    TPX_GetOTP_t getOtp = context.Entries().m_procAddrTPXGetOTP;
    if (!context.CheckEntryPoint(getOtp, result))
        return;

    ParamMap params = input.Params();
    auto tokenText = params.find("b64tokendata");
    WipeOnExit<std::string> wipeTokenText(tokenText != params.end() ? &tokenText->second : nullptr);
    auto app = params.find("appname");
    auto sess = params.find("sessionhandle");
    auto otpCap = params.find("expotplen");
    auto tokenCap = params.find("expenctokenlen");
    auto vendorText = params.find("b64vendordata");
    if (params.empty() || app == params.end() || app->second.size() > kMaxAppNameChars ||
        sess == params.end() || otpCap == params.end() || tokenCap == params.end() ||
        vendorText == params.end()) {
        WriteParameterFailure(result);
        return;
    }

    // The token: given as Base64, else loaded from the store by file name, from the
    // directory the caller's origin files into.
    SecretBuffer decodedToken;
    std::vector<uint8_t> stored;
    WipeOnExit<std::vector<uint8_t>> wipeStored(&stored);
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
            LoadToken(OriginDomain(input.origin),
                      fileName != params.end() ? fileName->second : std::string(), stored);
        tokenLength = std::min<std::size_t>(loaded, stored.size());
        token = stored.data();
    }

    // Only the first (length modulo 65 536) characters of the vendor data count.
    std::size_t vendorChars = vendorText->second.size() % kLengthModulus;
    SecretBuffer vendor;
    std::size_t vendorLength = 0;
    if (vendorChars > 0) {
        vendorLength =
            DecodeBase64(vendorText->second.data(), vendorChars, vendor.Allocate(vendorChars));
    }

    // compat: one byte more than offered, as the engine has always been handed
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
    WriteEngineResult(result, rc);

    if (rc == 11) {
        result["requiredOTPDataLen"] = NumberText(static_cast<uint32_t>(otpLength));
        // compat: not API 3's "requiredEncTokenLen"; pages read each key where it is
        result["requiredEncTokenDataLen"] = NumberText(static_cast<uint32_t>(newTokenLength));
        return;
    }
    if (rc != 0)
        return;
    // An engine that claims more than it was offered gets no read past the buffer.
    if (otpLength > 0 && otp.data()) {
        result["b64Data"] = EncodeBase64Line(otp.data(), std::min(otpLength, otpCapacity));
        SetPluginRet(result, PluginRet::Ok);
    }
    if (newTokenLength > 0 && newToken.data()) {
        result["b64EncToken"] =
            EncodeBase64Line(newToken.data(), std::min(newTokenLength, newTokenCapacity));
        SetPluginRet(result, PluginRet::Ok);
    }
}

} // namespace ovk
