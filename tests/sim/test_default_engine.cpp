// The simulated engine's own behaviour (no scripts), driven through the built plug-in
// as a page drives it: provisioning with a TOTP seed over the secure messages, tokens
// sealed under the engine's key, one-time passwords that oathtool agrees with, card
// taps that arrive as NFC events, and the installed-applets list. Each test keeps the
// engine's state in a directory of its own.
#include "plugin_fixture.h"
#include "sim/engine_results.h"
#include "sim/event_emitter.h"
#include "stderr_capture.h"
#include "tpx_api.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <b64/cdecode.h>
#include <b64/cencode.h>
}

namespace ovk::test {
namespace {

constexpr const char *kOtpApplet = "C41A0B7E93D24F58A6E1B3C07D952F1A";
constexpr const char *kNfcApplet = "a7c20f94b31e4d58816f2e09cd47b3a2";
// RFC 6238's SHA-1 seed, "12345678901234567890".
constexpr const char *kSeed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr uint32_t kGeneration2 = 0x0302;
constexpr uint32_t kGeneration3 = 0x0303;
constexpr uint64_t kConnection = 77;
constexpr const char *kCardTapType = "32513"; // 0x7F01

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A flat request body as pages send it, written compactly.
std::string Compact(const Json::Value &value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

std::string Body(const Pairs &pairs) {
    Json::Value body(Json::objectValue);
    for (const auto &[key, value] : pairs)
        body[key] = value;
    return Compact(body);
}

Json::Value ParseJson(const std::string &text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        ADD_FAILURE() << "not JSON: " << text;
    return value;
}

// Base64 as a page writes it (one line), with libb64 as the plug-in uses it, so that the
// test stays on this side of the C interface.
std::string ToBase64(const std::string &bytes) {
    std::string out(bytes.size() * 2 + 8, '\0');
    base64_encodestate state;
    base64_init_encodestate(&state);
    int n = base64_encode_block(bytes.data(), static_cast<int>(bytes.size()), out.data(), &state);
    n += base64_encode_blockend(out.data() + n, &state);
    out.resize(static_cast<std::size_t>(n));
    out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
    return out;
}

std::string FromBase64(const std::string &text) {
    std::string out(text.size(), '\0');
    base64_decodestate state;
    base64_init_decodestate(&state);
    int n = base64_decode_block(text.data(), static_cast<int>(text.size()), out.data(), &state);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::string Oathtool(const std::string &seed, int64_t t) {
    std::string command = "oathtool --totp -b -N @" + std::to_string(t) + " " + seed + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run oathtool");
    std::string out;
    char buffer[128];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        out += buffer;
    int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("oathtool failed (is the oathtool package installed?): " + out);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The code must be the one of the window it was made in; a boundary may fall
// between the request and the reference.
void ExpectCodeOfNow(const std::string &code, const std::string &seed, int64_t before,
                     int64_t after) {
    std::set<std::string> accepted;
    for (int64_t t = before; t <= after + 1; t += 1)
        accepted.insert(Oathtool(seed, t));
    EXPECT_EQ(accepted.count(code), 1u)
        << code << " is not the code of " << before << ".." << after;
}

// The base class of the tests here: the engine at the generation Generation(), with
// its state in a directory of the test's own.
class EngineBehaviour : public PluginTest {
protected:
    virtual uint32_t Generation() const { return kGeneration2; }

    void SetUp() override {
        if (const char *saved = std::getenv("TPXSIM_STATE_DIR"))
            savedStateDir_ = std::string(saved);
        UseStateDir(dir / "sim-state");
        PluginTest::SetUp();
        sim->setVersion(Generation());
        LoadEngine();
    }

    void TearDown() override {
        PluginTest::TearDown();
        if (savedStateDir_)
            setenv("TPXSIM_STATE_DIR", savedStateDir_->c_str(), 1);
        else
            unsetenv("TPXSIM_STATE_DIR");
    }

    void UseStateDir(const std::string &path) {
        stateDir = path;
        setenv("TPXSIM_STATE_DIR", path.c_str(), 1);
    }

    Json::Value Data(const std::string &api, const Pairs &pairs) {
        PluginResponse r = host->Data(api, Body(pairs));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }

    std::string Start(const std::string &app) {
        Json::Value r = Data("2", {{"appname", app}});
        EXPECT_EQ(r["fnRetCode"].asString(), "0") << r.toStyledString();
        return r["sessionHandle"].asString();
    }

    // The engine's next secure message, asked for as a page does: first with no room,
    // then with the room the engine asked for.
    Json::Value GetMessage(const std::string &app, const std::string &session) {
        Json::Value r =
            Data("8", {{"appname", app}, {"sessionhandle", session}, {"expdatalen", "0"}});
        EXPECT_EQ(r["fnRetCode"].asString(), "11") << r.toStyledString();
        r = Data("8", {{"appname", app},
                       {"sessionhandle", session},
                       {"expdatalen", r["requiredDataLen"].asString()}});
        EXPECT_EQ(r["fnRetCode"].asString(), "0") << r.toStyledString();
        return ParseJson(FromBase64(r["b64Data"].asString()));
    }

    std::string SendMessage(const std::string &app, const std::string &session,
                            const std::string &message) {
        return Data("7", {{"appname", app},
                          {"sessionhandle", session},
                          {"b64data", ToBase64(message)}})["fnRetCode"]
            .asString();
    }

    static std::string SeedMessage(const std::string &nonce, const std::string &seed) {
        Json::Value m(Json::objectValue);
        m["svp"] = 1;
        m["type"] = "seed";
        m["nonce"] = nonce;
        m["seed"] = seed;
        return m.toStyledString();
    }

    // Ends the session, first offering too little room for the token; returns the
    // token, filed under fileName.
    std::string End(const std::string &app, const std::string &session,
                    const std::string &fileName) {
        Json::Value r = Data("3", {{"appname", app},
                                   {"sessionhandle", session},
                                   {"expenctokenlen", "8"},
                                   {"enctokenfilename", fileName}});
        EXPECT_EQ(r["fnRetCode"].asString(), "11") << r.toStyledString();
        r = Data("3", {{"appname", app},
                       {"sessionhandle", session},
                       {"expenctokenlen", r["requiredEncTokenLen"].asString()},
                       {"enctokenfilename", fileName}});
        EXPECT_EQ(r["fnRetCode"].asString(), "0") << r.toStyledString();
        EXPECT_EQ(r["pluginRetCode"].asString(), "0") << r.toStyledString();
        return FromBase64(r["b64EncToken"].asString());
    }

    // The whole provisioning of app with seed; the token.
    std::string Provision(const std::string &app, const std::string &seed,
                          const std::string &fileName) {
        std::string session = Start(app);
        Json::Value hello = GetMessage(app, session);
        EXPECT_EQ(hello["type"].asString(), "hello") << hello.toStyledString();
        EXPECT_EQ(SendMessage(app, session, SeedMessage(hello["nonce"].asString(), seed)), "0");
        EXPECT_EQ(GetMessage(app, session)["type"].asString(), "ready");
        return End(app, session, fileName);
    }

    // A one-time password request with the 11-then-retry of a page.
    Json::Value GetOtp(const std::string &app, const Pairs &token) {
        Pairs p = {{"appname", app},
                   {"sessionhandle", "0"},
                   {"expotplen", "0"},
                   {"expenctokenlen", "0"},
                   {"b64vendordata", ""}};
        p.insert(p.end(), token.begin(), token.end());
        Json::Value r = Data("15", p);
        if (r["fnRetCode"].asString() != "11")
            return r;
        p[2].second = r["requiredOTPDataLen"].asString();
        p[3].second = r["requiredEncTokenDataLen"].asString();
        return Data("15", p);
    }

    std::string stateDir;

private:
    std::optional<std::string> savedStateDir_;
};

std::string GenerationName(const ::testing::TestParamInfo<uint32_t> &param) {
    return "Generation" + std::to_string(param.param & 0xff);
}

class SimProvisioning : public EngineBehaviour, public ::testing::WithParamInterface<uint32_t> {
protected:
    uint32_t Generation() const override { return GetParam(); }
};

TEST_P(SimProvisioning, SeedFromThePageGivesTheCodesOfAStandardAuthenticator) {
    std::string token = Provision(kOtpApplet, kSeed, "rfc");
    ASSERT_FALSE(token.empty());
    // The token is sealed: the seed is nowhere in it.
    EXPECT_EQ(token.find("12345678901234567890"), std::string::npos);

    int64_t before = std::time(nullptr);
    Json::Value byName = GetOtp(kOtpApplet, {{"enctokenfilename", "rfc"}});
    int64_t after = std::time(nullptr);
    ASSERT_EQ(byName["fnRetCode"].asString(), "0") << byName.toStyledString();
    std::string code = FromBase64(byName["b64Data"].asString());
    EXPECT_EQ(code.size(), 6u);
    ExpectCodeOfNow(code, kSeed, before, after);

    // The renewed token is sealed afresh and works in its turn.
    std::string renewed = FromBase64(byName["b64EncToken"].asString());
    EXPECT_EQ(renewed.size(), token.size());
    EXPECT_NE(renewed, token);
    before = std::time(nullptr);
    Json::Value byToken = GetOtp(kOtpApplet, {{"b64tokendata", ToBase64(renewed)}});
    after = std::time(nullptr);
    ASSERT_EQ(byToken["fnRetCode"].asString(), "0") << byToken.toStyledString();
    ExpectCodeOfNow(FromBase64(byToken["b64Data"].asString()), kSeed, before, after);

    // The generation's own entry points carried the session.
    const bool tpx3 = (Generation() & 0xff) >= 3;
    for (const char *fn :
         {"TPX3_StartProvisioning", "TPX3_ReceiveData", "TPX3_SendData", "TPX3_EndProvisioning"})
        EXPECT_EQ(sim->callsTo(fn).empty(), !tpx3) << fn;
    for (const char *fn : {"TPX_StartProvisioning", "TPX_GetSVPMessage", "TPX_ProcessSVPMessage",
                           "TPX_EndProvisioning"})
        EXPECT_EQ(sim->callsTo(fn).empty(), tpx3) << fn;
}

TEST_P(SimProvisioning, EverySeedGivesItsOwnCodes) {
    const char *seeds[] = {"JBSWY3DPEHPK3PXP", "jbsw y3dp ehpk 3pxp",
                           "KRSXG5CTMVRXEZLUKN2XAZLSKNSWG4TFOQ======",
                           "7777777777777777777777777777777777777777777777777777777777777777"};
    int n = 0;
    for (const char *seed : seeds) {
        SCOPED_TRACE(seed);
        std::string name = "seed" + std::to_string(n++);
        Provision(kOtpApplet, seed, name);
        int64_t before = std::time(nullptr);
        Json::Value r = GetOtp(kOtpApplet, {{"enctokenfilename", name}});
        int64_t after = std::time(nullptr);
        ASSERT_EQ(r["fnRetCode"].asString(), "0") << r.toStyledString();
        std::string canonical = seed;
        canonical.erase(std::remove(canonical.begin(), canonical.end(), ' '), canonical.end());
        ExpectCodeOfNow(FromBase64(r["b64Data"].asString()), canonical, before, after);
    }
}

INSTANTIATE_TEST_SUITE_P(BothGenerations, SimProvisioning,
                         ::testing::Values(kGeneration2, kGeneration3), GenerationName);

// The plug-in passes on only sessions it saw started for the same caller, so what the
// engine does with other handles is asked of its entry points directly.
class SimSessions : public EngineBehaviour {
protected:
    int32_t EngineEnd(const std::string &app, const std::string &session) {
        uint8_t token[512];
        uint16_t io = sizeof token;
        return sim->entry<TPX_EndProvisioning_t>("TPX_EndProvisioning")(
            app.c_str(), static_cast<uint32_t>(std::stoul(session)), &io, token);
    }
    int32_t EngineSend(const std::string &app, const std::string &session,
                       const std::string &message) {
        return sim->entry<TPX_ProcessSVPMessage_t>("TPX_ProcessSVPMessage")(
            app.c_str(), static_cast<uint32_t>(std::stoul(session)),
            static_cast<uint16_t>(message.size()),
            reinterpret_cast<const uint8_t *>(message.data()));
    }
};

TEST_F(SimSessions, MessagesThatDoNotFitTheSessionAreRefused) {
    std::string session = Start(kOtpApplet);
    std::string nonce = GetMessage(kOtpApplet, session)["nonce"].asString();
    ASSERT_EQ(nonce.size(), 32u);

    const struct {
        const char *what;
        std::string message;
    } refused[] = {
        {"not JSON", "seed=" + std::string(kSeed)},
        {"another nonce", SeedMessage(std::string(32, '0'), kSeed)},
        {"bad base32", SeedMessage(nonce, "GEZDGNBVGY3TQOJ1")},
        {"seed of 5 bytes", SeedMessage(nonce, "GEZDGNBV")},
        {"seed of 65 bytes", SeedMessage(nonce, std::string(104, 'A'))},
        {"another type",
         [&] {
             Json::Value m = ParseJson(SeedMessage(nonce, kSeed));
             m["type"] = "hello";
             return m.toStyledString();
         }()},
    };
    for (const auto &c : refused)
        EXPECT_EQ(SendMessage(kOtpApplet, session, c.message), "4") << c.what;

    // Ending before a seed arrived has nothing to seal; the session stays open.
    EXPECT_EQ(EngineEnd(kOtpApplet, session), 5);

    ASSERT_EQ(SendMessage(kOtpApplet, session, SeedMessage(nonce, kSeed)), "0");
    // One seed per session.
    EXPECT_EQ(SendMessage(kOtpApplet, session, SeedMessage(nonce, "JBSWY3DPEHPK3PXP")), "4");
    EXPECT_FALSE(End(kOtpApplet, session, "late").empty());
    // An ended session is gone.
    EXPECT_EQ(EngineSend(kOtpApplet, session, SeedMessage(nonce, kSeed)), 3);
}

TEST_F(SimSessions, HandlesBelongToTheirAppletAndAreFresh) {
    std::string first = Start(kOtpApplet);
    std::string second = Start(kOtpApplet);
    EXPECT_NE(first, second);
    // Another applet's session is unknown...
    EXPECT_EQ(Data("8", {{"appname", "other.applet"},
                         {"sessionhandle", first},
                         {"expdatalen", "512"}})["fnRetCode"]
                  .asString(),
              "3");
    EXPECT_EQ(SendMessage("other.applet", first, SeedMessage("", kSeed)), "3");
    // ...and so is one never opened.
    const std::string never = std::to_string(std::stoul(first) ^ 0x10000);
    EXPECT_EQ(EngineSend(kOtpApplet, never, SeedMessage("", kSeed)), 3);
    EXPECT_EQ(EngineEnd(kOtpApplet, never), 3);
    // Each session has its own nonce.
    EXPECT_NE(GetMessage(kOtpApplet, first)["nonce"], GetMessage(kOtpApplet, second)["nonce"]);
}

TEST_F(SimSessions, HandlesCannotBeGuessedFromAnother) {
    std::vector<uint64_t> handles;
    for (int i = 0; i < 8; ++i)
        handles.push_back(std::stoull(Start(kOtpApplet)));
    std::sort(handles.begin(), handles.end());
    for (std::size_t i = 0; i < handles.size(); ++i) {
        EXPECT_GT(handles[i], 0u);
        EXPECT_LT(handles[i], 1ull << 31) << "a page sends it back as a signed 32-bit number";
        if (i > 0) {
            EXPECT_GT(handles[i], handles[i - 1] + 1) << "equal or consecutive handles";
        }
    }
}

class SimTokens : public EngineBehaviour {};

TEST_F(SimTokens, ChangedForeignOrMisappliedTokensAreRefused) {
    const std::string token = Provision(kOtpApplet, kSeed, "good");
    ASSERT_GT(token.size(), 40u);

    std::vector<std::pair<std::string, std::string>> bad = {
        {"empty", ""},
        {"one byte", token.substr(0, 1)},
        {"cut short", token.substr(0, token.size() - 1)},
        {"one byte more", token + "x"},
        {"plain text", "not a token at all, just words"},
    };
    // One flipped bit anywhere: header, nonce, ciphertext, tag.
    for (std::size_t at :
         {std::size_t{0}, std::size_t{4}, std::size_t{6}, std::size_t{20}, token.size() - 1}) {
        std::string changed = token;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        bad.emplace_back("bit flipped at " + std::to_string(at), changed);
    }
    for (const auto &[what, bytes] : bad) {
        // The empty text falls back to the token store: give it a name to load.
        Json::Value r =
            bytes.empty() ? GetOtp(kOtpApplet, {{"b64tokendata", ""}, {"enctokenfilename", "good"}})
                          : GetOtp(kOtpApplet, {{"b64tokendata", ToBase64(bytes)}});
        if (bytes.empty()) {
            EXPECT_EQ(r["fnRetCode"].asString(), "0") << what;
            continue;
        }
        EXPECT_EQ(r["fnRetCode"].asString(), "6") << what;
        EXPECT_FALSE(r.isMember("b64Data")) << what;
        EXPECT_FALSE(r.isMember("b64EncToken")) << what;
    }

    // Another applet cannot use the token.
    EXPECT_EQ(GetOtp(kNfcApplet, {{"b64tokendata", ToBase64(token)}})["fnRetCode"].asString(), "6");
    // Nor can an engine with a key of its own.
    UseStateDir(dir / "other-engine");
    EXPECT_EQ(GetOtp(kOtpApplet, {{"b64tokendata", ToBase64(token)}})["fnRetCode"].asString(), "6");
    UseStateDir(dir / "sim-state");
    EXPECT_EQ(GetOtp(kOtpApplet, {{"b64tokendata", ToBase64(token)}})["fnRetCode"].asString(), "0");
}

TEST_F(SimTokens, KeyIsMadeOnceOwnerOnlyAndCheckedWhenRead) {
    const std::string keyFile = stateDir + "/token.key";
    EXPECT_FALSE(FileExists(keyFile)) << "no key before the first token";
    const std::string token = Provision(kOtpApplet, kSeed, "t");
    struct stat st {};
    ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    const std::string key = ReadFile(keyFile);

    // A restarted engine reads the same key, so filed tokens keep working.
    sim->reset();
    EXPECT_EQ(GetOtp(kOtpApplet, {{"enctokenfilename", "t"}})["fnRetCode"].asString(), "0");
    Provision(kOtpApplet, kSeed, "t2");
    EXPECT_EQ(ReadFile(keyFile), key);

    // A key others can read, or one of the wrong size, is not used.
    ASSERT_EQ(chmod(keyFile.c_str(), 0644), 0);
    sim->reset();
    EXPECT_EQ(GetOtp(kOtpApplet, {{"enctokenfilename", "t"}})["fnRetCode"].asString(), "7");
    ASSERT_EQ(chmod(keyFile.c_str(), 0600), 0);
    WriteFile(keyFile, key.substr(0, 31));
    ASSERT_EQ(chmod(keyFile.c_str(), 0600), 0);
    sim->reset();
    EXPECT_EQ(GetOtp(kOtpApplet, {{"enctokenfilename", "t"}})["fnRetCode"].asString(), "7");
}

class SimCardTaps : public EngineBehaviour, public ::testing::WithParamInterface<uint32_t> {
protected:
    uint32_t Generation() const override { return GetParam(); }

    void SetUp() override {
        EngineBehaviour::SetUp();
        ASSERT_TRUE(host->WampInitialize(kConnection));
        host->WampReceive(kConnection, R"([32,1,{},"nfc"])");
        host->clearWampSent();
    }

    Json::Value Tap(const std::string &uid = "") {
        return Data("5", {{"appname", kNfcApplet},
                          {"sessionhandle", "0"},
                          {"datatype", kCardTapType},
                          {"b64data", uid}});
    }

    // The WAMP texts published, once count of them arrived (or a few seconds passed).
    std::vector<std::string> Published(std::size_t count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<WampSent> sent;
        while ((sent = host->wampSent()).size() < count &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<std::string> texts;
        for (const WampSent &s : sent)
            texts.push_back(s.text);
        return texts;
    }
};

// The event code and data bytes of a published NFC event.
std::pair<std::string, std::string> EventOf(const std::string &text) {
    Json::Value event = ParseJson(text);
    EXPECT_EQ(event[0].asInt(), 36) << text;
    return {event[4][0].asString(), FromBase64(event[4][1].asString())};
}

std::string Block(uint8_t code, uint8_t arg0, uint8_t arg1, const std::string &extra = "") {
    return std::string{'\x00',
                       '\x01',
                       '\x00',
                       '\x00',
                       static_cast<char>(code),
                       static_cast<char>(arg0),
                       static_cast<char>(arg1)} +
           extra;
}

TEST_P(SimCardTaps, TapAfterEnablingGivesDetectedInProgressProcessed) {
    // Before the applet registered for events, a tap has nowhere to go.
    EXPECT_EQ(Tap()["fnRetCode"].asString(), "9");

    Json::Value enable = Data("21", {{"appname", kNfcApplet}});
    ASSERT_EQ(enable["fnRetCode"].asString(), "0") << enable.toStyledString();
    ASSERT_TRUE(enable.isMember("nfcSessionId"));

    const std::string uid("\x04\x11\x22\x33", 4);
    ASSERT_EQ(Tap(ToBase64(uid))["fnRetCode"].asString(), "0");
    std::vector<std::string> texts = Published(3);
    ASSERT_EQ(texts.size(), 3u);
    const std::pair<std::string, std::string> expected[] = {
        {"nfcevent:1", Block(1, 0, 0, uid)},
        {"nfcevent:4", Block(4, 1, 2)},
        {"nfcevent:2", Block(2, 0, 0)},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        auto [event, data] = EventOf(texts[i]);
        EXPECT_EQ(event, expected[i].first) << i;
        // Byte 0 is the engine's tap count, which nothing reads.
        ASSERT_EQ(data.size(), expected[i].second.size()) << i;
        EXPECT_EQ(data.substr(1), expected[i].second.substr(1)) << i;
    }
    EXPECT_EQ(sim->callsTo(GetParam() >= kGeneration3 ? "TPX3_SendData" : "TPX_SendData").size(),
              2u);

    // Without a UID the card is one of seven bytes; a UID longer than ten is refused.
    host->clearWampSent();
    ASSERT_EQ(Tap()["fnRetCode"].asString(), "0");
    texts = Published(3);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(EventOf(texts[0]).second.size(), 7u + 7u);
    EXPECT_EQ(Tap(ToBase64(std::string(11, 'u')))["fnRetCode"].asString(), "4");

    // After disabling, taps are refused again.
    ASSERT_EQ(Data("22", {{"appname", kNfcApplet}})["fnRetCode"].asString(), "0");
    EXPECT_EQ(Tap()["fnRetCode"].asString(), "9");
}

TEST_P(SimCardTaps, OtherDataTypesAreSentWithoutEvents) {
    ASSERT_EQ(Data("21", {{"appname", kNfcApplet}})["fnRetCode"].asString(), "0");
    EXPECT_EQ(Data("5", {{"appname", kNfcApplet},
                         {"sessionhandle", "0"},
                         {"datatype", "521"},
                         {"b64data", "AQ=="}})["fnRetCode"]
                  .asString(),
              "0");
    // Only the tap's three events arrive: the plain send gave none.
    ASSERT_EQ(Tap()["fnRetCode"].asString(), "0");
    std::vector<std::string> texts = Published(3);
    EXPECT_EQ(texts.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(BothGenerations, SimCardTaps,
                         ::testing::Values(kGeneration2, kGeneration3), GenerationName);

// Holds every EVENT the plug-in sends until the test opens it; outlives every test, so
// a test that fails early leaves no engine thread waiting on what is gone.
struct EventGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    long events = 0;
};

EventGate g_gate;

bool GatedSend(uint64_t, uint64_t, uint32_t length, const char *text) {
    if (text == nullptr || std::string(text, length).rfind("[36,", 0) != 0)
        return true;
    std::unique_lock<std::mutex> lock(g_gate.mutex);
    // A generous bound: it only decides when to give up on a broken test.
    g_gate.changed.wait_for(lock, std::chrono::seconds(60), [] { return g_gate.open; });
    ++g_gate.events;
    g_gate.changed.notify_all();
    return true;
}

void OpenGate() {
    {
        std::lock_guard<std::mutex> lock(g_gate.mutex);
        g_gate.open = true;
    }
    g_gate.changed.notify_all();
}

// The threads of this process.
std::size_t ThreadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto &task : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Card taps through the plug-in, with the host holding every event it is handed, so
// that no tap's events finish while the test floods the engine.
class SimTapFlood : public EngineBehaviour {
protected:
    void SetUp() override {
        EngineBehaviour::SetUp();
        host->Finalize();
        HostServices services{};
        services.RegisterRoute = [](uint64_t, const char *) { return true; };
        services.SendWampMessage = &GatedSend;
        ASSERT_TRUE(host->InitializeWith(services));
        LoadEngine();
        ASSERT_TRUE(host->WampInitialize(kConnection));
        host->WampReceive(kConnection, R"([32,1,{},"nfc"])");
        ASSERT_EQ(Data("21", {{"appname", kNfcApplet}})["fnRetCode"].asString(), "0");
    }
    void TearDown() override {
        OpenGate();
        EngineBehaviour::TearDown();
    }
    std::string Tap() {
        return Data("5", {{"appname", kNfcApplet},
                          {"sessionhandle", "0"},
                          {"datatype", kCardTapType},
                          {"b64data", ""}})["fnRetCode"]
            .asString();
    }
};

// 2 000 taps: the engine takes as many as its queue holds and refuses the rest with a
// result of its own, and one engine thread delivers them all.
TEST_F(SimTapFlood, TapsPastTheQueueAreRefusedAndOneThreadDeliversTheRest) {
    // Once the first event thread has come and gone, so that a sanitizer's own thread,
    // started with it, is counted before as after.
    ASSERT_TRUE(sim->emitEvent(kNfcApplet, {0, 1, 0, 0, 1, 0, 0}, true));
    sim->stopEvents();
    const std::size_t before = ThreadCount();
    {
        std::lock_guard<std::mutex> lock(g_gate.mutex);
        g_gate.open = false;
        g_gate.events = 0;
    }
    std::size_t most = before;
    StderrCapture capture; // one refusal line a tap
    constexpr std::size_t kTaps = 2000;
    const std::string queueFull = std::to_string(tpxsim::kRcEventQueueFull);
    for (std::size_t n = 1; n <= kTaps; ++n) {
        const std::string rc = Tap();
        ASSERT_EQ(rc, n <= tpxsim::kMaxQueuedDeliveries ? "0" : queueFull) << "tap " << n;
        most = std::max(most, ThreadCount());
    }
    EXPECT_LE(most, before + 1) << "threads while the taps came";
    EXPECT_NE(capture.text().find("tpxsim: card tap for applet \"" + std::string(kNfcApplet) +
                                  "\" refused: 64 event deliveries wait already\n"),
              std::string::npos);

    // Let the events go: every tap taken gives its three.
    OpenGate();
    const long expected = 3 * static_cast<long>(tpxsim::kMaxQueuedDeliveries);
    {
        std::unique_lock<std::mutex> lock(g_gate.mutex);
        g_gate.changed.wait_for(lock, std::chrono::seconds(60),
                                [expected] { return g_gate.events >= expected; });
        EXPECT_EQ(g_gate.events, expected);
    }
    // The explicit stop ends and joins the worker; the next tap starts one again.
    sim->stopEvents();
    EXPECT_EQ(ThreadCount(), before);
    EXPECT_EQ(Tap(), "0");
}

class SimInstalled : public EngineBehaviour {
protected:
    std::vector<std::string> InstalledList() {
        std::string path = stateDir + "/installed.json";
        std::vector<std::string> names;
        if (!FileExists(path))
            return names;
        Json::Value root = ParseJson(ReadFile(path));
        for (const Json::Value &name : root["installed"])
            names.push_back(name.asString());
        return names;
    }
    uint32_t Status(const std::string &app) {
        auto status = sim->entry<int32_t (*)(const char *, uint32_t *)>("TPX_GetOTPSStatus");
        uint32_t value = 99;
        EXPECT_EQ(status(app.c_str(), &value), 0);
        return value;
    }
};

TEST_F(SimInstalled, PackagesFromTheEngineDirectoryOrThePageAreRememberedOnDisk) {
    EXPECT_EQ(Data("12", {{"appname", kOtpApplet}})["fnRetCode"].asString(), "0");
    EXPECT_EQ(Data("12", {{"appname", "page.applet"}, {"b64installfile", "UEs="}})["fnRetCode"]
                  .asString(),
              "0");
    EXPECT_EQ(InstalledList(), (std::vector<std::string>{kOtpApplet, "page.applet"}));
    EXPECT_EQ(Status(kOtpApplet), 1u);

    // A package path where there is no package.
    Json::Value settings = DefaultSettings();
    settings["FILELOCALE"] = dir / "no-engine-here/";
    WriteSettings(settings);
    EXPECT_EQ(Data("12", {{"appname", kNfcApplet}})["fnRetCode"].asString(), "8");
    EXPECT_EQ(Status(kNfcApplet), 0u);

    EXPECT_EQ(Data("13", {{"appname", kOtpApplet}})["fnRetCode"].asString(), "0");
    // Removing what is not there succeeds as well.
    EXPECT_EQ(Data("13", {{"appname", "never.installed"}})["fnRetCode"].asString(), "0");
    EXPECT_EQ(InstalledList(), (std::vector<std::string>{"page.applet"}));
    EXPECT_EQ(Status(kOtpApplet), 0u);
}

} // namespace
} // namespace ovk::test
