// AuthenticateToken: a caller that names the plug-in's capability and knows the
// password gets a token that repeats its request (password removed) with an expiry
// one hour ahead. Every refusal looks the same: 403, the header block, no body.
#include "plugin/access_token.h"

#include "common/base64.h"
#include "common/secret.h"
#include "ovkplug.h"
#include "platform/settings.h"
#include "request/req_resp_handler.h"
#include "wamp/json_text.h"

#include <json/reader.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string>

namespace ovk {
namespace {

constexpr uint16_t kStatusOk = 200;
constexpr uint16_t kStatusForbidden = 403;
constexpr int64_t kMillisPerSecond = 1000;
constexpr std::string_view kPasswordKey = "password";

// The presented password sits in a heap buffer the request value owns; it is
// cleared before the value releases it, on every path.
class PasswordWiper {
public:
    explicit PasswordWiper(const Json::Value &request) : m_request(request) {}
    ~PasswordWiper() { Wipe(); }
    PasswordWiper(const PasswordWiper &) = delete;
    PasswordWiper &operator=(const PasswordWiper &) = delete;
    void Wipe() const {
        const Json::Value *password =
            m_request.find(kPasswordKey.data(), kPasswordKey.data() + kPasswordKey.size());
        const char *begin = nullptr;
        const char *end = nullptr;
        if (password && password->isString() && password->getString(&begin, &end))
            ovk::Wipe(const_cast<char *>(begin), static_cast<std::size_t>(end - begin));
    }

private:
    const Json::Value &m_request;
};

bool CapabilityMatches(const Json::Value &request) {
    const Json::Value &cap = request["cap"];
    // compat: only the first element is looked at; later ones are ignored
    return cap.isArray() && !cap.empty() && cap[0u] == Json::Value(kTokenCapability);
}

bool PasswordMatches(const Json::Value &request) {
    const Json::Value &password = request[kPasswordKey.data()];
    if (!password.isString())
        return false;
    const char *begin = nullptr;
    const char *end = nullptr;
    std::string_view presented;
    if (password.getString(&begin, &end))
        presented = std::string_view(begin, static_cast<std::size_t>(end - begin));
    // Read per request so a changed setting applies to the next caller.
    std::optional<std::string> configured = platform::ReadAccessTokenPassword();
    if (!configured)
        return false; // a broken password setting refuses everyone
    // Wiped where it lies: a moved copy would leave the text of a short password behind.
    WipeOnExit<std::string> wipeConfigured(&*configured);
    return ConstantTimeEquals(presented, *configured);
}

int64_t ExpiryMillis() {
    auto now = static_cast<int64_t>(std::time(nullptr));
    return (now + kTokenLifetimeSeconds) * kMillisPerSecond;
}

// The response text for an accepted request, or false for a refusal.
bool IssueToken(std::string_view body, std::string &responseText) {
    Json::Value request;
    if (!ParseJsonObject(body, request))
        return false;
    PasswordWiper wiper(request);
    if (!CapabilityMatches(request) || !PasswordMatches(request))
        return false;

    request["explp"] = Json::Value(static_cast<Json::Int64>(ExpiryMillis()));
    wiper.Wipe();
    request.removeMember(kPasswordKey.data());
    // compat: every other member travels into the token, in byte order of names
    std::string payload = JsonToText(request);
    std::string token =
        EncodeBase64Line(reinterpret_cast<const uint8_t *>(payload.data()), payload.size());

    Json::Value response(Json::objectValue);
    // compat: empty header and signature members, as token readers expect them
    response["accessTokenHeader"] = "";
    response["accessToken"] = token;
    response["accessTokenSignature"] = "";
    responseText = JsonToText(response);
    return true;
}

} // namespace

bool ParseJsonObject(std::string_view text, Json::Value &value) {
    const char *begin = text.data() ? text.data() : "";
    // compat: the old lenient reader: comments allowed, text after the first value ignored
    Json::Reader reader;
    Json::Value root;
    try {
        // Comments are accepted but not kept: nothing writes them back.
        if (!reader.parse(begin, begin + text.size(), root, false))
            return false;
    } catch (const std::exception &) {
        // The reader throws past its nesting limit; deep bodies are refused, not fatal.
        return false;
    }
    if (!root.isObject())
        return false;
    value.swap(root);
    return true;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) noexcept {
    std::size_t longer = a.size() > b.size() ? a.size() : b.size();
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < longer; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned char>(x ^ y);
        // Keeps the compiler from turning the loop into an early exit.
        __asm__ __volatile__("" : "+r"(difference));
    }
    return difference == 0;
}

} // namespace ovk

using namespace ovk;

extern "C" bool AuthenticateToken(const char * /*method*/, const char * /*url*/,
                                  const char * /*headers*/, uint32_t bodyLength,
                                  const uint8_t *body, uint16_t *status, uint32_t *headerLength,
                                  char **headerBlock, uint32_t *responseLength,
                                  char **responseBody) {
    if (!status || !headerLength || !headerBlock || !responseLength || !responseBody)
        return false;
    try {
        ReqRespHandler::SetResponseHeaders(headerBlock, headerLength);
        std::string_view text;
        if (body)
            text = std::string_view(reinterpret_cast<const char *>(body), bodyLength);
        std::string responseText;
        if (IssueToken(text, responseText)) {
            *responseBody = HeapCopy(responseText);
            *responseLength = static_cast<uint32_t>(responseText.size());
            *status = kStatusOk;
            return true;
        }
    } catch (...) {
        // No memory for the headers or the token: refused like any other request.
    }
    // compat: every refusal is 403 with the header block and no body, whatever the cause
    *status = kStatusForbidden;
    return false;
}
