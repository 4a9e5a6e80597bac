/*
 * Builds the engine's two outgoing messages and checks the page's answer. Both outgoing messages
 * start from Envelope and are serialised by Compact. ReadSvpSeedMessage parses the answer, then
 * checks version, type and nonce before it decodes the seed, and hands the result over as
 * SecretBytes. Nothing is kept between calls, so the caller must remember the nonce it sent and
 * pass it in again.
 */
#include "sim/svp_messages.h"

#include "sim/base32.h"
#include "sim/totp.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <openssl/crypto.h>

#include <memory>
#include <stdexcept>

namespace tpxsim {
namespace {

std::vector<uint8_t> Compact(const Json::Value &value) {
    Json::StreamWriterBuilder builder;
    // An empty indentation makes JsonCpp write everything on one line without added spaces.
    // Members come out sorted by name, not in the order they were set.
    builder["indentation"] = "";
    std::string text = Json::writeString(builder, value);
    return std::vector<uint8_t>(text.begin(), text.end());
}

Json::Value Envelope(const char *type, uint32_t session) {
    Json::Value message(Json::objectValue);
    message["svp"] = kSvpVersion;
    message["type"] = type;
    message["session"] = session;
    return message;
}

// JsonCpp keeps its own copy of every string; this one held a seed.
void WipeString(Json::Value &value) {
    // getString yields pointers into the value's own storage, so the overwrite reaches the parsed
    // text itself. A std::string from asString would be a separate copy, and wiping that would
    // leave the original.
    const char *begin = nullptr;
    const char *end = nullptr;
    if (value.isString() && value.getString(&begin, &end) && end > begin)
        OPENSSL_cleanse(const_cast<char *>(begin), static_cast<std::size_t>(end - begin));
}

} // namespace

std::vector<uint8_t> SvpHelloMessage(uint32_t session, const std::string &nonceHex) {
    Json::Value message = Envelope("hello", session);
    message["nonce"] = nonceHex;
    Json::Value otp(Json::objectValue);
    otp["algorithm"] = "HMAC-SHA1";
    otp["digits"] = kTotpDigits;
    otp["period"] = kTotpPeriodSeconds;
    message["otp"] = otp;
    return Compact(message);
}

std::vector<uint8_t> SvpReadyMessage(uint32_t session) {
    return Compact(Envelope("ready", session));
}

SecretBytes ReadSvpSeedMessage(const uint8_t *data, std::size_t length,
                               const std::string &nonceHex) {
    if (data == nullptr || length == 0)
        throw std::invalid_argument("the message is empty");
    Json::CharReaderBuilder builder;
    // Strict mode refuses repeated members, so a second "nonce" or "seed" cannot replace the
    // first.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    const char *text = reinterpret_cast<const char *>(data);
    if (!reader->parse(text, text + length, &root, &errors) || !root.isObject())
        throw std::invalid_argument("the message is not a JSON object");

    // The destructor runs on each way out below, whether by return or by throw. wiper is declared
    // after root and so destroyed before it, while the string still exists.
    struct Wiper {
        Json::Value &root;
        ~Wiper() {
            if (root.isObject() && root.isMember("seed"))
                WipeString(root["seed"]);
        }
    } wiper{root};

    // On a non-const value, operator[] adds a null for a missing member. Null is not integral, so
    // a message without "svp" fails here as well.
    const Json::Value &version = root["svp"];
    if (!version.isIntegral() || version.asInt64() != kSvpVersion)
        throw std::invalid_argument("\"svp\" must be 1");
    // Comparing Json values compares their types too, so a missing or non-string "type" is simply
    // unequal and needs no check of its own.
    if (root["type"] != Json::Value("seed"))
        throw std::invalid_argument("\"type\" must be \"seed\"");
    // The match is exact, including the case of the hex digits.
    if (root["nonce"] != Json::Value(nonceHex))
        throw std::invalid_argument("\"nonce\" is not the one of this session's hello");
    const Json::Value &seedText = root["seed"];
    const char *begin = nullptr;
    const char *end = nullptr;
    if (!seedText.isString() || !seedText.getString(&begin, &end))
        throw std::invalid_argument("\"seed\" must be a base32 text");
    // Read in place: a std::string copy of the seed would escape the wiping.
    auto seed = DecodeBase32(std::string_view(begin, static_cast<std::size_t>(end - begin)));
    if (!seed)
        throw std::invalid_argument("\"seed\" is not valid base32");
    // The limits apply to decoded bytes: 16 base32 characters carry 80 bits, which is 10 bytes and
    // just enough, while 8 characters give 5 and are refused. The message states only the size.
    if (seed->size() < kMinSeedBytes || seed->size() > kMaxSeedBytes)
        throw std::invalid_argument("the seed has " + std::to_string(seed->size()) +
                                    " bytes; it must have " + std::to_string(kMinSeedBytes) +
                                    " to " + std::to_string(kMaxSeedBytes));
    // *seed is not a plain local variable, so without std::move the return would copy the seed
    // instead of handing over its storage.
    return std::move(*seed);
}

} // namespace tpxsim
