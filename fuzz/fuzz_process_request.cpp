// ProcessRequest: method, URL, header block and body carved from the input, against
// the simulated engine with outputs scripted from the input.
//
// Input: SCRIPT \0 METHOD \0 URL \0 HEADERS \0 BODY. SCRIPT holds lines
//   "version N"                       the generation the engine reports
//   "log"                             the diagnostic log on (lines go to stderr)
//   "session N"                       before the request, the same caller (its header
//                                     block) starts provisioning session N (API 2), so
//                                     that API 3, 4, 7 and 8 on N reach the engine
//   "ENTRY key=value key=value ..."   a script for one entry point: rc, out, out2 (hex),
//                                     len, len2, sess, inst, version (numbers)
// so that seeds stay readable and each part mutates on its own.
#include "fuzz_support.h"

#include <json/value.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace {

using ovk::fuzz::Check;

constexpr const char *kHeaders = "content-Type: text/json\r\n"
                                 "Access-Control-Allow-Origin: *\r\n"
                                 "Access-Control-Allow-Headers: api-key, accept, x-jwstoken\r\n";
constexpr uint32_t kHeaderLength = 117;
// A token filed before every request; no request may change or remove it.
constexpr const char *kKeptToken = "kept-token";
constexpr const char *kKeptBytes = "\x01\x02kept\xff";

struct Input {
    std::string script, method, url, headers, body;
};

Input Carve(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    Input in;
    std::string *parts[] = {&in.script, &in.method, &in.url, &in.headers};
    size_t at = 0;
    for (std::string *part : parts) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos) {
            *part = text.substr(at);
            return in;
        }
        *part = text.substr(at, end - at);
        at = end + 1;
    }
    in.body = text.substr(at);
    return in;
}

Json::Value ScriptOf(const std::vector<std::string> &words) {
    Json::Value script(Json::objectValue);
    for (size_t i = 1; i < words.size(); ++i) {
        size_t eq = words[i].find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = words[i].substr(0, eq), value = words[i].substr(eq + 1);
        if (key == "out" || key == "out2")
            script[key] = value;
        else if (key == "rc")
            script[key] = static_cast<Json::Int64>(std::strtoll(value.c_str(), nullptr, 10));
        else
            script[key] = static_cast<Json::UInt64>(std::strtoull(value.c_str(), nullptr, 10));
    }
    return script;
}

// What the script lines ask for beyond the engine's scripts.
struct Asked {
    bool log = false;
    std::optional<uint32_t> session;
};

// Applies the script lines when apply is set; returns what else they ask for.
Asked ScriptEngine(ovk::test::SimControl &sim, const std::string &script, bool apply) {
    Asked asked;
    for (const std::string &line : ovk::fuzz::Split(script, '\n')) {
        std::vector<std::string> words = ovk::fuzz::Split(line, ' ');
        if (words.empty() || words[0].empty())
            continue;
        if (words[0] == "log") {
            asked.log = true;
        } else if (words[0] == "session" && words.size() > 1) {
            asked.session = static_cast<uint32_t>(std::strtoull(words[1].c_str(), nullptr, 10));
        } else if (!apply) {
            continue;
        } else if (words[0] == "version" && words.size() > 1) {
            sim.setVersion(static_cast<uint32_t>(std::strtoul(words[1].c_str(), nullptr, 10)));
        } else {
            try {
                sim.script(words[0], ScriptOf(words));
            } catch (const std::invalid_argument &) {
                // The engine refused the script: it answers by default.
            }
        }
    }
    return asked;
}

// The input's caller starts provisioning session handle (the plug-in continues only
// sessions it saw started by the same caller); the engine then holds the input's
// scripts again and nothing of the start.
void StartSession(ovk::fuzz::Plugin &plugin, const Input &in, uint32_t handle) {
    Json::Value start(Json::objectValue);
    start["sess"] = static_cast<Json::UInt64>(handle);
    plugin.sim().script("TPX_StartProvisioning", start);
    plugin.sim().script("TPX3_StartProvisioning", start);
    static const char kBody[] = R"({"appname":"fuzz-session-start"})";
    ovk::fuzz::Response r =
        plugin.Request("POST", "security/ovk/tpxdata?API=2", in.headers.c_str(),
                       reinterpret_cast<const uint8_t *>(kBody), sizeof kBody - 1);
    Check(r.body.find("\"sessionHandle\":\"" + std::to_string(handle) + "\"") != std::string::npos,
          "the session start failed: " + r.body);
    plugin.sim().reset();
    ScriptEngine(plugin.sim(), in.script, true);
}

void FileKeptToken(const std::string &dir) {
    ovk::test::WriteFile(dir + "/" + kKeptToken, kKeptBytes);
}

void CheckBody(const Input &in, const ovk::fuzz::Response &r) {
    std::vector<std::pair<std::string, std::string>> members;
    Check(ovk::fuzz::ParseFlatObject(r.body, members), "body is not a flat object: " + r.body);
    std::set<std::string> keys;
    for (size_t i = 0; i < members.size(); ++i) {
        keys.insert(members[i].first);
        Check(i == 0 || members[i - 1].first < members[i].first,
              "keys out of byte order: " + r.body);
    }
    auto value = [&](const std::string &key) {
        for (const auto &m : members)
            if (m.first == key)
                return m.second;
        return std::string("(absent)");
    };
    std::string success = value("success");
    Check(success == "true" || success == "false", "\"success\" missing: " + r.body);

    if (r.status == 400) {
        Check(keys == std::set<std::string>{"msg", "success"} && success == "false",
              "a refusal must carry msg and success false: " + r.body);
        return;
    }
    if (in.url.find("security/ovk/tpxdata") != std::string::npos) {
        static const std::set<std::string> kCodes{"0",  "10", "11", "12", "13",
                                                  "14", "15", "17", "23", ""};
        std::string code = value("pluginRetCode");
        Check(kCodes.count(code) == 1, "unknown pluginRetCode: " + r.body);
        if (code.empty())
            Check(value("msg") == "TPX OP Failed" && success == "false",
                  "an empty pluginRetCode belongs to a failed dispatch: " + r.body);
    } else {
        Check(r.body == R"({"alive":"true","success":"true"})" ||
                  r.body == R"({"alive":"true","success":"false"})",
              "unexpected health answer: " + r.body);
    }
}

void CheckResponse(const Input &in, const ovk::fuzz::Response &r) {
    Check(r.status == 200 || r.status == 400, "status " + std::to_string(r.status));
    Check(r.result == (r.status == 200), "result does not match the status");
    Check(r.hasHeaders && r.headers == kHeaders && r.headerLength == kHeaderLength,
          "header block missing or wrong");
    if (in.method == "OPTIONS") {
        Check(r.status == 200 && !r.hasBody, "OPTIONS answers 200 without a body");
        return;
    }
    bool routed = in.url.find("security/ovk/tpxdata") != std::string::npos ||
                  in.url.find("security/ovk/health") != std::string::npos;
    if (!routed) {
        Check(r.status == 400 && !r.hasBody, "an unknown URL answers 400 without a body");
        return;
    }
    Check(r.hasBody, "a routed request always has a body");
    CheckBody(in, r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ovk::fuzz::Plugin &plugin = ovk::fuzz::Plugin::Get();
    Input in = Carve(data, size);
    const Asked asked = ScriptEngine(plugin.sim(), in.script, false);
    plugin.Restart(asked.log,
                   [&](ovk::test::SimControl &sim) { ScriptEngine(sim, in.script, true); });
    if (asked.session)
        StartSession(plugin, in, *asked.session);
    std::filesystem::create_directories(plugin.TokenDir());
    FileKeptToken(plugin.TokenDir());

    ovk::fuzz::Response r = plugin.Request(in.method.c_str(), in.url.c_str(), in.headers.c_str(),
                                           reinterpret_cast<const uint8_t *>(in.body.data()),
                                           static_cast<uint32_t>(in.body.size()));
    CheckResponse(in, r);
    Check(ovk::test::ReadFile(plugin.TokenDir() + "/" + kKeptToken) == kKeptBytes,
          "a filed token was changed or lost");
    plugin.TakeSent();
    return 0;
}
