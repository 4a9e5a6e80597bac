/*
 * Runs the plug-in inside a fuzz target's process, through the same entry points a host calls, and
 * records what it sends back. A single shared instance loads the engine once; a restart between
 * inputs resets the engine and the filed tokens, then proves with a health request that the
 * plug-in is up. Requests come back as owned copies, while WAMP messages gather in one locked list
 * that callers drain. The strict JSON reader and the Base64 encoder let targets check answers
 * without relying on the plug-in's own code.
 */
#include "fuzz_support.h"

#include "common/hex_digit.h"

#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace ovk::fuzz {
namespace {

// Guards g_sent: the send callback appends under it and TakeSent empties the list under it.
std::mutex g_sentMutex;
std::vector<SentMessage> g_sent;

bool OnRegisterRoute(uint64_t, const char *) {
    return true;
}
bool OnRegisterNamedRoute(uint64_t, const char *, const char *) {
    return true;
}

// Events arrive from the engine's thread as well as from the harness's.
bool OnSendWampMessage(uint64_t, uint64_t connection, uint32_t length, const char *text) {
    std::lock_guard<std::mutex> lock(g_sentMutex);
    // A null text is stored as an empty string with length 0. Otherwise the given length decides,
    // so zero bytes inside a message are kept.
    g_sent.push_back(SentMessage{connection, std::string(text ? text : "", text ? length : 0)});
    return true;
}

HostServices RecordingServices() {
    // The braces zero every member that is not set below.
    HostServices services{};
    services.RegisterRoute = &OnRegisterRoute;
    services.RegisterNamedRoute = &OnRegisterNamedRoute;
    services.SendWampMessage = &OnSendWampMessage;
    return services;
}

// Any handle will do; the recording services ignore it.
constexpr uint64_t kHostHandle = 0x6f766b686f7374ULL;

// Takes over both blocks: each is copied, then released with FreeMem, so the caller must not touch
// them afterwards. The has flags keep a missing block apart from an empty one. Headers are read up
// to their zero byte and the reported length is stored beside them, so a caller can compare the
// two; the body is cut by its length alone.
Response Collect(bool result, uint16_t status, uint32_t headerLength, char *headerBlock,
                 uint32_t responseLength, char *responseBody) {
    Response r;
    r.result = result;
    r.status = status;
    r.headerLength = headerLength;
    if (headerBlock) {
        r.hasHeaders = true;
        r.headers.assign(headerBlock);
        FreeMem(headerBlock);
    }
    if (responseBody) {
        r.hasBody = true;
        r.body.assign(responseBody, responseLength);
        FreeMem(responseBody);
    }
    return r;
}

} // namespace

// Aborting makes the fuzzer treat the input as a crash and keep it.
void Fail(const std::string &what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

Plugin &Plugin::Get() {
    static Plugin plugin;
    return plugin;
}

Plugin::Plugin() {
    // The simulated engine keeps its key and applets here unless told otherwise, not in
    // the home directory.
    setenv("TPXSIM_STATE_DIR", (m_dir / "engine-state").c_str(), 0);
    // Restart rewrites the settings only when the log flag changes, so the first file has to be
    // written here.
    WriteSettings(false);
    m_sim = std::make_unique<test::SimControl>(std::string(OVK_ENGINES_DIR) + "/full/tpx64.dll");
    Restart(false);
}

void Plugin::WriteSettings(bool logEnabled) {
    Json::Value settings(Json::objectValue);
    settings["FILELOCALE"] = std::string(OVK_ENGINES_DIR) + "/full/";
    settings["InstallDir"] = m_dir.path() + "/keystead/";
    if (logEnabled)
        settings["OvkPluginLogLevel"] = 1;
    Json::StreamWriterBuilder builder;
    test::WriteFile(m_dir / "settings.json", Json::writeString(builder, settings));
    setenv("OVK_SETTINGS", (m_dir / "settings.json").c_str(), 1);
    m_logEnabled = logEnabled;
}

// The order matters: the plug-in is shut down before the engine is reset and the tokens are
// deleted, and prepare runs before the health request loads the engine, so its scripts already
// apply during that load.
void Plugin::Restart(bool logEnabled, const std::function<void(test::SimControl &)> &prepare) {
    if (logEnabled != m_logEnabled)
        WriteSettings(logEnabled);
    Finalize();
    m_sim->reset();
    std::error_code ec;
    // The error_code overloads report failure without throwing, and a failed removal is ignored.
    if (std::filesystem::exists(TokenDir(), ec))
        std::filesystem::remove_all(TokenDir(), ec);
    if (prepare)
        prepare(*m_sim);
    HostServices services = RecordingServices();
    Check(Initialize(kHostHandle, &services), "Initialize refused the recording host");
    static const char kHealthy[] = R"({"alive":"true","success":"true"})";
    Response health = Request("GET", "security/ovk/health", "", nullptr, 0);
    Check(health.body == kHealthy, "the health request did not load the engine: " + health.body);
    // Drops whatever was sent during the restart, so the next TakeSent holds only the input's own
    // messages.
    TakeSent();
}

Response Plugin::Request(const char *method, const char *url, const char *headers,
                         const uint8_t *body, uint32_t length) {
    // Outputs start at zero and null, so one the plug-in leaves alone reads as status 0 or as a
    // missing block.
    uint16_t status = 0;
    uint32_t headerLength = 0, responseLength = 0;
    char *headerBlock = nullptr, *responseBody = nullptr;
    bool result = ProcessRequest(method, url, headers, length, body, &status, &headerLength,
                                 &headerBlock, &responseLength, &responseBody);
    return Collect(result, status, headerLength, headerBlock, responseLength, responseBody);
}

Response Plugin::Token(const uint8_t *body, uint32_t length) {
    uint16_t status = 0;
    uint32_t headerLength = 0, responseLength = 0;
    char *headerBlock = nullptr, *responseBody = nullptr;
    bool result = AuthenticateToken("POST", "token", "", length, body, &status, &headerLength,
                                    &headerBlock, &responseLength, &responseBody);
    return Collect(result, status, headerLength, headerBlock, responseLength, responseBody);
}

std::vector<SentMessage> Plugin::TakeSent() {
    std::lock_guard<std::mutex> lock(g_sentMutex);
    std::vector<SentMessage> sent;
    // Swapping leaves the shared list empty; a message arriving later belongs to the next call.
    sent.swap(g_sent);
    return sent;
}

// Gives one part more than there are separators: "a,,b" yields "a", "" and "b", and an empty text
// yields one empty part, so the result is never empty.
std::vector<std::string> Split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? at : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

namespace {

// Reads one JSON string at text[at] (the opening quote) into out; at ends past the
// closing quote. Only the escapes a JSON writer may use are accepted.
bool ReadString(const std::string &text, std::size_t &at, std::string &out) {
    if (at >= text.size() || text[at] != '"')
        return false;
    out.clear();
    for (++at; at < text.size(); ++at) {
        auto c = static_cast<unsigned char>(text[at]);
        if (c == '"') {
            ++at;
            return true;
        }
        if (c < 0x20)
            return false;
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (++at >= text.size())
            return false;
        switch (text[at]) {
        case '"':
            out.push_back('"');
            break;
        case '\\':
            out.push_back('\\');
            break;
        case '/':
            out.push_back('/');
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'u': {
            // Here at is on the 'u', so the last of the four digits is text[at + 4].
            if (at + 4 >= text.size())
                return false;
            unsigned value = 0;
            for (int i = 1; i <= 4; ++i) {
                int digit = HexValue(static_cast<unsigned char>(text[at + i]));
                if (digit < 0)
                    return false;
                value = value * 16 + static_cast<unsigned>(digit);
            }
            // The plug-in escapes only control characters this way.
            if (value >= 0x20)
                return false;
            out.push_back(static_cast<char>(value));
            // Stops on the last digit; the loop's own increment steps past it.
            at += 4;
            break;
        }
        default:
            return false;
        }
    }
    return false;
}

} // namespace

// Accepts only string values, no whitespace and nothing after the closing brace. Members keep
// their text order and duplicates, so callers can check key order. After a failure, members may
// hold the pairs read so far.
bool ParseFlatObject(const std::string &text,
                     std::vector<std::pair<std::string, std::string>> &members) {
    members.clear();
    std::size_t at = 0;
    if (text.empty() || text[at++] != '{')
        return false;
    if (at < text.size() && text[at] == '}')
        return at + 1 == text.size();
    for (;;) {
        std::string key, value;
        // The final bounds test makes the read of the next character below valid.
        if (!ReadString(text, at, key) || at >= text.size() || text[at++] != ':' ||
            !ReadString(text, at, value) || at >= text.size())
            return false;
        members.emplace_back(std::move(key), std::move(value));
        char next = text[at++];
        if (next == '}')
            return at == text.size();
        // After a comma the loop demands another key, so a trailing comma fails.
        if (next != ',')
            return false;
    }
}

// Packs three bytes into 24 bits and emits four 6-bit digits, padding a short last group with '='.
// Bytes 01 00 give group 0x010000, digits 0, 16 and 0, hence "AQA=".
std::string Base64(const uint8_t *data, std::size_t length) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    for (std::size_t i = 0; i < length; i += 3) {
        uint32_t group = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < length)
            group |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < length)
            group |= data[i + 2];
        out.push_back(kAlphabet[(group >> 18) & 63]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        out.push_back(i + 1 < length ? kAlphabet[(group >> 6) & 63] : '=');
        out.push_back(i + 2 < length ? kAlphabet[group & 63] : '=');
    }
    return out;
}

} // namespace ovk::fuzz
