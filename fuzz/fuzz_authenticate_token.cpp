// AuthenticateToken: the input is the request body. Whatever arrives, the answer is
// either 200 with a token that repeats the request (password removed, expiry added)
// or 403 with the header block alone, and which of the two is decided by the
// capability and the password only.
#include "fuzz_support.h"
#include "wamp/json_text.h"

#include <json/reader.h>
#include <json/value.h>

#include <b64/decode.h>

#include <ctime>
#include <string>

namespace {

using ovk::fuzz::Check;

constexpr const char *kCapability = "security/ovk";
// The harness's settings file names no password, so the default applies.
constexpr const char *kPassword = "mosbyrek";
constexpr int64_t kLifetimeSeconds = 3600;
constexpr const char *kHeaders = "content-Type: text/json\r\n"
                                 "Access-Control-Allow-Origin: *\r\n"
                                 "Access-Control-Allow-Headers: api-key, accept, x-jwstoken\r\n";

// What the request asks, read with the same reader rules (comments allowed, any root),
// or null when it is not an object at all.
Json::Value ReadRequest(const std::string &body) {
    Json::Value root;
    try {
        Json::Reader reader;
        if (!reader.parse(body.data(), body.data() + body.size(), root, false) || !root.isObject())
            return Json::Value();
    } catch (const std::exception &) {
        return Json::Value(); // beyond the reader's nesting limit
    }
    return root;
}

bool ShouldAccept(const Json::Value &request) {
    if (!request.isObject())
        return false;
    const Json::Value &cap = request["cap"];
    const Json::Value &password = request["password"];
    return cap.isArray() && !cap.empty() && cap[0u].isString() &&
           cap[0u].asString() == kCapability && password.isString() &&
           password.asString() == kPassword;
}

std::string DecodeToken(const std::string &token) {
    std::string out(token.size(), '\0');
    base64::decoder decoder;
    int n = decoder.decode(token.data(), static_cast<int>(token.size()), out.data());
    out.resize(static_cast<size_t>(n));
    return out;
}

void CheckAccepted(const Json::Value &request, const ovk::fuzz::Response &r, int64_t before,
                   int64_t after) {
    Check(r.result && r.hasBody, "an accepted request answers true with a body");
    Json::Value response;
    Json::Reader strict(Json::Features::strictMode());
    Check(strict.parse(r.body, response) && response.isObject() && response.size() == 3,
          "response is not the three-member object: " + r.body);
    Check(response["accessTokenHeader"] == "" && response["accessTokenSignature"] == "",
          "header and signature must be empty: " + r.body);
    Check(r.body.rfind("{\"accessToken\":\"", 0) == 0, "the token comes first: " + r.body);
    const std::string token = response["accessToken"].asString();
    Check(token.find('\n') == std::string::npos && token.find('\r') == std::string::npos,
          "the token is one line");
    Check(token.size() % 4 == 0 &&
              token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789+/=") == std::string::npos,
          "the token is not padded standard Base64: " + token);

    Json::Value payload;
    Check(strict.parse(DecodeToken(token), payload) && payload.isObject(),
          "the token does not decode to an object");
    Check(!payload.isMember("password"), "the password travelled into the token");
    const Json::Value &explp = payload["explp"];
    Check(explp.isInt64() && explp.asInt64() % 1000 == 0 &&
              explp.asInt64() >= (before + kLifetimeSeconds) * 1000 &&
              explp.asInt64() <= (after + kLifetimeSeconds) * 1000,
          "explp is not the call's time plus one hour in milliseconds");
    // Every other member travels as the JSON writer renders it, nothing is added.
    Json::Value expected = request;
    expected.removeMember("password");
    expected["explp"] = explp;
    Json::Value rendered;
    Check(strict.parse(ovk::JsonToText(expected), rendered), "the request cannot be rendered");
    Check(payload == rendered, "the token does not repeat the request");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ovk::fuzz::Plugin &plugin = ovk::fuzz::Plugin::Get();
    const std::string body(reinterpret_cast<const char *>(data), size);
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    ovk::fuzz::Response r = plugin.Token(data, static_cast<uint32_t>(size));
    const int64_t after = static_cast<int64_t>(std::time(nullptr));

    Check(r.hasHeaders && r.headers == kHeaders && r.headerLength == 117,
          "the header block goes with every answer");
    Json::Value request = ReadRequest(body);
    if (ShouldAccept(request)) {
        Check(r.status == 200, "a right capability and password were refused");
        CheckAccepted(request, r, before, after);
    } else {
        Check(r.status == 403 && !r.result && !r.hasBody, "a wrong request was not refused");
    }
    return 0;
}
