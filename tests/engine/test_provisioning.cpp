// Provisioning sessions through the built library against the simulated engine, for
// engines of generation 2 and 3: session handles, result texts, tokens in the answer
// and in the store, names and origins that must stay inside the store.
#include "engine_op_test.h"
#include "stderr_capture.h"

#include "engine/provisioning_sessions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ovk::test {
namespace {

// Gives a whole header line, CRLF included, ready to pass as the headers argument. An empty origin
// still yields a header that is present but empty. The tests treat that differently from passing
// no headers at all: the first files nothing, the second files directly into the token directory.
std::string OriginHeader(const std::string &origin) {
    return "Origin: " + origin + "\r\n";
}

// A token with every byte value the file must keep, NUL and line feed included.
const std::string kToken("\x00\x01\n\r\xff\xfe token \x7f", 14);

// Supplies the suffix GoogleTest appends to each parameterised test, so a failure shows which
// generation it belongs to. Suffixes must be unique within a suite, so a further value in
// ::testing::Values that maps to gen2 or gen3 again would clash.
std::string GenerationName(const ::testing::TestParamInfo<uint32_t> &param) {
    return param.param >= kGeneration3 ? "gen3" : "gen2";
}

// The engine loaded at the generation the test is run for.
class EachGeneration : public EngineOpTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    // Ties the generation of the simulated engine to the test parameter, so deriving from this
    // class and instantiating with two generations runs each test body against both.
    uint32_t Generation() const override { return GetParam(); }
};

// Fixture for the start and end operations (API 2, 3 and 4). The helpers hide which entry point a
// generation uses, so a test scripts and counts calls through StartEntry and EndEntry and holds
// for both generations.
class Provisioning : public EachGeneration {
protected:
    bool Gen3() const { return GetParam() >= kGeneration3; }
    // The returned name serves both as the key for scripting an answer and as the filter for
    // counting calls. A test that spelled out one generation's name would script an entry point
    // the other generation does not use.
    std::string StartEntry() const {
        return Gen3() ? "TPX3_StartProvisioning" : "TPX_StartProvisioning";
    }
    std::string EndEntry() const { return Gen3() ? "TPX3_EndProvisioning" : "TPX_EndProvisioning"; }

    // The token goes into the script as hex because it may hold NUL, line feeds and bytes that are
    // not valid text, which could not stand unescaped in a JSON string. The script stays in force
    // for later ends until another one replaces it.
    void ScriptToken(const std::string &token, int rc = 0) {
        sim->script(EndEntry(),
                    "{\"rc\":" + std::to_string(rc) + ",\"out\":\"" + Hex(token) + "\"}");
    }
    // The calls that reach the engine's provisioning and instance entry points.
    std::vector<std::string> SessionCalls() const { return FnNames(OperationCalls()); }
    // Ends a session that the same caller opened just before, numbered opened by the
    // engine (extra members come after the usual ones, so they override them).
    PluginResponse End(const char *api, const Pairs &extra, const std::string &headers = "",
                       uint32_t opened = 7) {
        // An end normally closes its session, so each call opens a fresh one first. The headers
        // must be the same for both steps, since a session belongs to the caller that started it
        // and an end from another origin is refused.
        OpenSession(opened, headers);
        return EndOpened(api, extra, headers, opened);
    }
    // Ends session opened, without opening it first.
    PluginResponse EndOpened(const char *api, const Pairs &extra, const std::string &headers,
                             uint32_t opened) {
        // The usual members come first and extra is appended, so End("3", {{"expenctokenlen",
        // "0"}}) sends expenctokenlen twice and the later 0 counts. A default inserted after extra
        // would silently undo what a test asks for.
        Pairs pairs = {{"appname", "app"},
                       {"sessionhandle", std::to_string(opened)},
                       {"expenctokenlen", "256"}};
        pairs.insert(pairs.end(), extra.begin(), extra.end());
        return host->Data(api, Body(pairs), headers);
    }
    // Ends a session that the same caller started, with the token scripted.
    PluginResponse StartAndEnd(const char *api, const Pairs &extra, const std::string &headers,
                               const std::string &token = kToken) {
        // This start gets its handle from the engine's own answer instead of a number chosen by
        // the test. The handle is then passed as an extra member, so it overrides the 7 that End
        // opens and names by default.
        std::string session =
            host->Data("2", Body({{"appname", "app"}}), headers).json()["sessionHandle"].asString();
        ScriptToken(token);
        // The started handle stands before the caller's members, so a test could still replace it
        // by passing a sessionhandle of its own.
        Pairs pairs = {{"sessionhandle", session}};
        pairs.insert(pairs.end(), extra.begin(), extra.end());
        return End(api, pairs, headers);
    }
    // Nothing but the settings and the token store below the test's directory.
    void ExpectNothingOutsideTheStore() {
        // rfind with start position 0 can match only at the beginning, which makes it a prefix
        // test: it accepts the token directory itself and whatever lies below it. Any other path,
        // such as keystead/x, fails and is printed.
        for (const std::string &entry : Tree(dir.path()))
            EXPECT_TRUE(entry == "settings.json" || entry == "keystead" ||
                        entry.rfind("keystead/OVK_tokens", 0) == 0)
                << entry;
    }
};

// The handle 4294967295 is the largest 32-bit value and must come back digit for digit, or the
// page could not name its session later. Whole bodies are compared, so the order of the members
// counts too.
TEST_P(Provisioning, StartWritesTheSessionHandleAsAllItsDigits) {
    sim->script(StartEntry(), R"({"rc":0,"sess":4294967295})");
    EXPECT_EQ(
        host->Data("2", Body({{"appname", "app"}})).body,
        R"({"fnRetCode":"0","pluginRetCode":"0","sessionHandle":"4294967295","success":"true"})");
    // A failing engine still gets its handle written, 0 when it set none.
    sim->script(StartEntry(), R"({"rc":-1})");
    // The result -1 is taken as unsigned, 4294967295, and written with six significant digits,
    // hence 4.29497e+09. The handle beside it does not go through that formatting.
    EXPECT_EQ(
        host->Data("2", Body({{"appname", "app"}})).body,
        R"({"fnRetCode":"4.29497e+09","pluginRetCode":"0","sessionHandle":"0","success":"true"})");
    // The same number is used for both fields to show the two formats side by side: 1234567
    // becomes 1.23457e+06 as a result code and stays 1234567 as a handle.
    sim->script(StartEntry(), R"({"rc":1234567,"sess":1234567})");
    EXPECT_EQ(
        host->Data("2", Body({{"appname", "app"}})).body,
        R"({"fnRetCode":"1.23457e+06","pluginRetCode":"0","sessionHandle":"1234567","success":"true"})");
}

// Generation 3 addresses an applet by an instance number obtained from TPX3_StartInstance,
// generation 2 by its name in each call. The scripted 77 must therefore turn up in the start call
// of generation 3, while for generation 2 the script is left unused.
TEST_P(Provisioning, StartAddressesTheApplet) {
    sim->script("TPX3_StartInstance", R"({"rc":0,"inst":77})");
    host->Data("2", Body({{"appname", "MyApp"}}));
    Json::Value calls = sim->callsTo(StartEntry());
    ASSERT_EQ(calls.size(), 1u);
    if (Gen3()) {
        EXPECT_EQ(calls[0]["inst"].asUInt(), 77u);
        Json::Value started = sim->callsTo("TPX3_StartInstance");
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0]["app"].asString(), "MyApp");
        EXPECT_EQ(started[0]["a"].asUInt(), 0u);
        EXPECT_EQ(started[0]["b"].asUInt(), 0u);
    } else {
        EXPECT_EQ(calls[0]["app"].asString(), "MyApp");
        EXPECT_TRUE(sim->callsTo("TPX3_StartInstance").empty());
    }
}

// An application name of 512 characters is accepted and one of 513 is refused. The refusal has the
// same text as a missing parameter, so both kinds are compared with one expected body.
TEST_P(Provisioning, AppNameLimitAndMissingParameters) {
    const std::string at(512, 'a'), over(513, 'a');
    EXPECT_EQ(host->Data("2", Body({{"appname", at}})).json()["pluginRetCode"].asString(), "0");
    // Drops the calls of the accepted 512-character start. Without this the final check, that no
    // refused request reached the engine, would fail on a legitimate call.
    ForgetCalls();
    const std::string bad = R"({"fnRetCode":"13","pluginRetCode":"12","success":"true"})";
    EXPECT_EQ(host->Data("2", Body({{"appname", over}})).body, bad);
    EXPECT_EQ(host->Data("2", Body({{"name", "app"}})).body, bad);
    EXPECT_EQ(host->Data("2", "").body, bad);
    const Pairs full = {{"appname", "app"}, {"sessionhandle", "1"}, {"expenctokenlen", "16"}};
    for (const char *api : {"3", "4"}) {
        // Leaves out one required member at a time, so each of the three is shown to be required
        // by itself for both ends. No session is open here, and none is needed, because the
        // expected answer is a refusal.
        for (std::size_t drop = 0; drop < full.size(); ++drop) {
            Pairs pairs = full;
            pairs.erase(pairs.begin() + static_cast<long>(drop));
            EXPECT_EQ(host->Data(api, Body(pairs)).body, bad)
                << api << " without " << full[drop].first;
        }
        EXPECT_EQ(
            host->Data(api,
                       Body({{"appname", over}, {"sessionhandle", "1"}, {"expenctokenlen", "16"}}))
                .body,
            bad);
    }
    // Covers all the refusals above at once: parameters are checked before any provisioning or
    // instance entry point is called.
    EXPECT_TRUE(SessionCalls().empty());
}

// API 3 writes the engine's result with all its digits, API 4 with six significant ones, so -1
// reads 4294967295 from one and 4.29497e+09 from the other. Callers see these texts, so unifying
// the formatting would change the answers.
TEST_P(Provisioning, EndResultTextDiffersBetweenTheTwoEnds) {
    sim->script(EndEntry(), R"({"rc":-1})");
    EXPECT_EQ(End("3", {}).body,
              R"({"fnRetCode":"4294967295","pluginRetCode":"0","success":"true"})");
    EXPECT_EQ(End("4", {}).body,
              R"({"fnRetCode":"4.29497e+09","pluginRetCode":"0","success":"true"})");
    sim->script(EndEntry(), R"({"rc":1234567})");
    EXPECT_EQ(End("3", {}).json()["fnRetCode"].asString(), "1234567");
    EXPECT_EQ(End("4", {}).json()["fnRetCode"].asString(), "1.23457e+06");
}

// Result 11 means the buffer was too small, and the length the engine reports is passed on as
// requiredEncTokenLen. The plugin's own code stays 0, and no token is answered or filed.
TEST_P(Provisioning, SmallBufferAnswersTheRequiredLength) {
    sim->script(EndEntry(), R"({"rc":11,"len":65535})");
    EXPECT_EQ(
        End("3", {{"expenctokenlen", "0"}}).body,
        R"({"fnRetCode":"11","pluginRetCode":"0","requiredEncTokenLen":"65535","success":"true"})");
    // After 11 the session stays open for the retry.
    EXPECT_EQ(
        EndOpened("4", {{"expenctokenlen", "0"}}, "", 7).body,
        R"({"fnRetCode":"11","pluginRetCode":"0","requiredEncTokenLen":"65535","success":"true"})");
    // Checks both ends. A capacity of 0 still comes with a real buffer pointer, so the engine sees
    // a size query with length 0 and not a null buffer.
    for (const Json::Value &c : sim->callsTo(EndEntry())) {
        EXPECT_EQ(c["io"].asUInt(), 0u);
        EXPECT_FALSE(c["buf_null"].asBool());
    }
    EXPECT_FALSE(FileExists(TokenDir()));
}

TEST_P(Provisioning, CapacityIsTheLow16BitsAndTheHandleIsReadLikeStrtol) {
    // Capacity keeps the low 16 bits: 70000 - 65536 = 4464, and 65536 becomes 0. The handle is
    // read as a signed 32-bit number and clamped, so 4294967295 and 3000000000 both become
    // 2147483647, while -1 turns into 4294967295 as unsigned. Leading blanks are skipped, reading
    // stops at the first non-digit, and text without digits gives 0.
    struct {
        const char *capacity;
        const char *session;
        unsigned io;
        unsigned sess;
    } cases[] = {{"70000", "4294967295", 4464, 2147483647u},
                 {"65536", "x", 0, 0},
                 {" 64", "-1", 64, 4294967295u},
                 {"16abc", "2147483647", 16, 2147483647u},
                 {"1", "3000000000", 1, 2147483647u}};
    for (const auto &c : cases) {
        ForgetCalls();
        sim->script(EndEntry(), R"({"rc":5})");
        // The session is opened under the handle that the text is expected to parse to. Otherwise
        // the end would be refused as unknown and there would be no engine call to inspect.
        End("3", {{"expenctokenlen", c.capacity}, {"sessionhandle", c.session}}, "", c.sess);
        Json::Value calls = sim->callsTo(EndEntry());
        ASSERT_EQ(calls.size(), 1u) << c.capacity;
        EXPECT_EQ(calls[0]["io"].asUInt(), c.io) << c.capacity;
        EXPECT_EQ(calls[0]["sess"].asUInt(), c.sess) << c.session;
    }
}

// Uses a token with NUL, CR, LF and high bytes, so a text-mode write or a copy that stops at NUL
// would show up as a difference in the file or in the Base64 text.
TEST_P(Provisioning, TokenIsAnsweredAndFiledByteForByte) {
    ScriptToken(kToken);
    PluginResponse r = End("3", {{"enctokenfilename", "tok"}});
    EXPECT_EQ(r.body, "{\"b64EncToken\":\"" + Base64(kToken) +
                          "\",\"fnRetCode\":\"0\",\"pluginRetCode\":\"0\",\"success\":\"true\"}");
    EXPECT_EQ(ReadFile(TokenDir() + "/tok"), kToken);
    // A longer token travels on one line.
    const std::string longToken(200, '\x5a');
    ForgetCalls();
    ScriptToken(longToken);
    r = End("3", {{"enctokenfilename", "long"}});
    EXPECT_EQ(r.json()["b64EncToken"].asString(), Base64(longToken));
    // 200 bytes encode to 268 Base64 characters, longer than the 64 or 76 at which common encoders
    // wrap their lines. The answer must hold no line feed.
    EXPECT_EQ(r.json()["b64EncToken"].asString().find('\n'), std::string::npos);
    EXPECT_EQ(ReadFile(TokenDir() + "/long"), longToken);
}

// Without a file name API 3 answers plugin code 13, yet the token is still in the answer, so the
// caller does not lose it. The engine's own result stays 0, because the end itself succeeded.
TEST_P(Provisioning, EndWithoutFileNameKeepsTheTokenInTheAnswer) {
    ScriptToken(kToken);
    EXPECT_EQ(End("3", {}).body,
              "{\"b64EncToken\":\"" + Base64(kToken) +
                  "\",\"fnRetCode\":\"0\",\"pluginRetCode\":\"13\",\"success\":\"true\"}");
    // The bound end files nothing without a name, and that is a success.
    for (const Pairs &extra : {Pairs{}, Pairs{{"enctokenfilename", ""}}})
        EXPECT_EQ(End("4", extra, OriginHeader("https://a.example")).body,
                  "{\"b64EncToken\":\"" + Base64(kToken) +
                      "\",\"fnRetCode\":\"0\",\"pluginRetCode\":\"0\",\"success\":\"true\"}");
    EXPECT_FALSE(FileExists(TokenDir()));
}

// Success with length 0 leaves out the b64EncToken member altogether instead of sending an empty
// text. Nothing is filed even though a name was given, and that is not reported as an error.
TEST_P(Provisioning, EmptyTokenIsNeitherAnsweredNorFiled) {
    sim->script(EndEntry(), R"({"rc":0,"len":0})");
    EXPECT_EQ(End("3", {{"enctokenfilename", "none"}}).body,
              R"({"fnRetCode":"0","pluginRetCode":"0","success":"true"})");
    EXPECT_FALSE(FileExists(TokenDir()));
}

TEST_P(Provisioning, BoundTokenLandsUnderTheOrigin) {
    ScriptToken(kToken);
    PluginResponse r = End("4", {{"enctokenfilename", "tok"}, {"enabledomainbinding", "1"}},
                           OriginHeader("https://a.example:8443"));
    EXPECT_EQ(r.json()["pluginRetCode"].asString(), "0") << r.body;
    EXPECT_EQ(ReadFile(TokenDir() + "/https_a.example_8443/tok"), kToken);
    EXPECT_EQ(Tree(TokenDir()),
              (std::set<std::string>{"https_a.example_8443", "https_a.example_8443/tok"}));
    // Filing the same name for the same origin again is refused; the first file stays.
    ScriptToken("other");
    // A different token is scripted for the second end so that an overwrite would be visible in
    // the file's content. The refused filing still answers the new token, with plugin code 13.
    r = End("4", {{"enctokenfilename", "tok"}}, OriginHeader("https://a.example:8443"));
    EXPECT_EQ(r.json()["pluginRetCode"].asString(), "13");
    EXPECT_EQ(r.json()["b64EncToken"].asString(), Base64("other"));
    EXPECT_EQ(ReadFile(TokenDir() + "/https_a.example_8443/tok"), kToken);
}

// The first copy goes where the caller loads from: its origin's directory, or the token
// directory itself for a request without an origin.
TEST_P(Provisioning, AlternateDomainFilesTwoCopies) {
    ScriptToken(kToken);
    PluginResponse r =
        End("4", {{"enctokenfilename", "tok"}, {"alternatedomainname", "alt.example"}},
            OriginHeader("https://a.example"));
    EXPECT_EQ(r.json()["pluginRetCode"].asString(), "0") << r.body;
    EXPECT_EQ(Tree(TokenDir()), (std::set<std::string>{"https_a.example", "https_a.example/tok",
                                                       "alt.example", "alt.example/tok"}));
    EXPECT_EQ(ReadFile(TokenDir() + "/https_a.example/tok"), kToken);
    EXPECT_EQ(ReadFile(TokenDir() + "/alt.example/tok"), kToken);

    // The headers are left out, so the first copy lands directly in the token directory. The new
    // name matters: alt.example/tok already exists from the first half, and filing the same name
    // there again would be refused.
    r = End("4", {{"enctokenfilename", "local"}, {"alternatedomainname", "alt.example"}});
    EXPECT_EQ(r.json()["pluginRetCode"].asString(), "0") << r.body;
    EXPECT_EQ(ReadFile(TokenDir() + "/local"), kToken);
    EXPECT_EQ(ReadFile(TokenDir() + "/alt.example/local"), kToken);
}

// An alternate domain never names an origin's directory: that origin's pages load from
// it, and would get codes from a seed another site chose.
TEST_P(Provisioning, AlternateDomainThatNamesAnOriginDirectoryFilesNothing) {
    ScriptToken(kToken);
    // The refused names are those an origin's directory could have: an http_ or https_ prefix, in
    // upper case as well, and null. The bare prefix https_ is refused too.
    for (const char *alternate :
         {"https_bank.example", "http_127.0.0.1_8080", "HTTPS_bank.example", "null", "https_"}) {
        PluginResponse r =
            End("4", {{"enctokenfilename", "tok"}, {"alternatedomainname", alternate}},
                OriginHeader("https://evil.example"));
        EXPECT_EQ(r.json()["pluginRetCode"].asString(), "13") << alternate << " " << r.body;
    }
    // The first copy under the caller's own origin must be missing as well: a refused alternate
    // domain stops the whole filing, not just the second copy.
    EXPECT_TRUE(Tree(TokenDir()).empty());
}

// Each caller files the same name t under a different token text, so the content of a file shows
// who wrote it. The exact set of paths at the end also rules out stray copies or leftover files.
TEST_P(Provisioning, EndFilesIntoTheCallersOriginDirectory) {
    const std::string a = OriginHeader("https://a.example");
    EXPECT_EQ(StartAndEnd("3", {{"enctokenfilename", "t"}}, a).json()["pluginRetCode"].asString(),
              "0");
    EXPECT_EQ(StartAndEnd("3", {{"enctokenfilename", "t"}}, "", "local")
                  .json()["pluginRetCode"]
                  .asString(),
              "0");
    // The same name is taken for that origin, and only for it.
    EXPECT_EQ(StartAndEnd("3", {{"enctokenfilename", "t"}}, a).json()["pluginRetCode"].asString(),
              "13");
    EXPECT_EQ(
        StartAndEnd("3", {{"enctokenfilename", "t"}}, OriginHeader("https://b.example"), "b's")
            .json()["pluginRetCode"]
            .asString(),
        "0");
    // The bound end files where it did: under the origin, or without one directly.
    EXPECT_EQ(StartAndEnd("4", {{"enctokenfilename", "t4"}}, a).json()["pluginRetCode"].asString(),
              "0");
    EXPECT_EQ(StartAndEnd("4", {{"enctokenfilename", "t4"}}, "", "local 4")
                  .json()["pluginRetCode"]
                  .asString(),
              "0");
    EXPECT_EQ(Tree(TokenDir()), (std::set<std::string>{"t", "t4", "https_a.example",
                                                       "https_a.example/t", "https_a.example/t4",
                                                       "https_b.example", "https_b.example/t"}));
    EXPECT_EQ(ReadFile(TokenDir() + "/t"), "local");
    EXPECT_EQ(ReadFile(TokenDir() + "/t4"), "local 4");
    EXPECT_EQ(ReadFile(TokenDir() + "/https_a.example/t"), kToken);
    EXPECT_EQ(ReadFile(TokenDir() + "/https_b.example/t"), "b's");
}

TEST_P(Provisioning, OriginsWithColonsFileIntoDirectoriesOfTheirOwn) {
    PluginResponse r =
        StartAndEnd("4", {{"enctokenfilename", "t"}}, OriginHeader("http://[::1]:8080"));
    EXPECT_EQ(r.json()["pluginRetCode"].asString(), "0") << r.body;
    EXPECT_EQ(ReadFile(TokenDir() + "/http_[__1]_8080/t"), kToken);
    for (const char *api : {"3", "4"}) {
        // The file name carries the API number because both rounds use the same two origins. With
        // a fixed name the second round would be refused as already taken.
        const std::string name = std::string("t") + api;
        EXPECT_EQ(
            StartAndEnd(api, {{"enctokenfilename", name}}, OriginHeader("http://a:1"), "colon")
                .json()["pluginRetCode"]
                .asString(),
            "0");
        EXPECT_EQ(
            StartAndEnd(api, {{"enctokenfilename", name}}, OriginHeader("http://a_1"), "underscore")
                .json()["pluginRetCode"]
                .asString(),
            "0");
        EXPECT_EQ(ReadFile(TokenDir() + "/http_a_1/" + name), "colon");
        EXPECT_EQ(ReadFile(TokenDir() + "/http_a%5F1/" + name), "underscore");
    }
}

TEST_P(Provisioning, OriginThatNamesNoDirectoryFilesNothingAnywhere) {
    // The first entry sends an Origin header with no text, which is not the same as a request
    // without the header. If it were treated alike, the token would go straight into the token
    // directory; here it must be refused. The others are too long for a directory name or are the
    // dot names.
    const std::string unusable[] = {"", "http://" + std::string(1000, 'a'),
                                    "https://" + std::string(128, 'a'), ".", ".."};
    const Pairs ends[] = {{{"enctokenfilename", "t"}},
                          {{"enctokenfilename", "t"}, {"alternatedomainname", "alt.example"}}};
    for (const std::string &origin : unusable) {
        for (const char *api : {"3", "4"}) {
            for (const Pairs &extra : ends) {
                PluginResponse r = StartAndEnd(api, extra, OriginHeader(origin));
                // The token is still answered in full, and plugin code 13 tells the caller that
                // only the filing failed.
                EXPECT_EQ(r.body, "{\"b64EncToken\":\"" + Base64(kToken) +
                                      "\",\"fnRetCode\":\"0\",\"pluginRetCode\":\"13\","
                                      "\"success\":\"true\"}")
                    << api << " " << origin.substr(0, 20) << " " << extra.size();
            }
        }
    }
    EXPECT_FALSE(FileExists(TokenDir()));
}

// Texts from pages that name files or directories: each keeps inside the store.
struct HostileCase {
    const char *what;
    std::string value;
    // Expected plugin code: "0" when the token is filed, or "13" when the name or directory is
    // refused.
    std::string pluginRetCode;
    std::string filedAt; // below the token directory; empty: nothing filed
};

TEST_P(Provisioning, NamesFromPagesStayInsideTheStore) {
    // Each table uses its own letter, so that a name filed by one cannot block another.
    const std::string n127(127, 'n'), n128(128, 'n');
    const std::string o127(127, 'o'), o128(128, 'o');
    const std::string a127(127, 'a'), a128(128, 'a');
    // File names are not escaped: one with a separator or colon, a dot name or an empty name is
    // refused. A leading dot alone is fine, as .x shows. A name may have 128 characters, whereas
    // an origin or alternate domain of 128 is refused and 127 is the longest tested that passes.
    const HostileCase names[] = {{"name", "..", "13", ""},          {"name", ".", "13", ""},
                                 {"name", "a/b", "13", ""},         {"name", "../x", "13", ""},
                                 {"name", "/etc/passwd", "13", ""}, {"name", "a\\\\b", "13", ""},
                                 {"name", "c:d", "13", ""},         {"name", "", "13", ""},
                                 {"name", n127, "0", n127},         {"name", n128, "0", n128},
                                 {"name", ".x", "0", ".x"}};
    for (const HostileCase &c : names) {
        ForgetCalls();
        ScriptToken(kToken);
        PluginResponse r = End("3", {{"enctokenfilename", c.value}});
        EXPECT_EQ(r.json()["pluginRetCode"].asString(), c.pluginRetCode) << c.value;
        EXPECT_EQ(r.json()["fnRetCode"].asString(), "0") << c.value;
        if (!c.filedAt.empty()) {
            EXPECT_EQ(ReadFile(TokenDir() + "/" + c.filedAt), kToken) << c.value;
        }
    }
    ExpectNothingOutsideTheStore();

    // Separators in an origin are escaped into one directory name; what escaping leaves
    // unusable is refused.
    const HostileCase origins[] = {{"origin", "..", "13", ""},
                                   {"origin", ".", "13", ""},
                                   {"origin", "a/b", "0", "a%2Fb/o"},
                                   {"origin", "../x", "0", "..%2Fx/o"},
                                   {"origin", "/etc/passwd", "0", "%2Fetc%2Fpasswd/o"},
                                   {"origin", "a\\b", "0", "a%5Cb/o"},
                                   {"origin", "c:d", "0", "c%3Ad/o"},
                                   {"origin", "http://h/../..", "0", "http_h%2F..%2F../o"},
                                   {"origin", o127, "0", o127 + "/o"},
                                   {"origin", o128, "13", ""},
                                   {"origin", "", "13", ""}};
    // Every origin files the same name o, which works only because each accepted origin gets a
    // directory of its own. Slashes become %2F, so a/b is one directory a%2Fb and not two levels,
    // and ../x becomes ..%2Fx, which no longer climbs.
    for (const HostileCase &c : origins) {
        ForgetCalls();
        ScriptToken(kToken);
        PluginResponse r = End("4", {{"enctokenfilename", "o"}}, OriginHeader(c.value));
        EXPECT_EQ(r.json()["pluginRetCode"].asString(), c.pluginRetCode) << c.value;
        if (!c.filedAt.empty()) {
            EXPECT_EQ(ReadFile(TokenDir() + "/" + c.filedAt), kToken) << c.value;
        }
    }
    ExpectNothingOutsideTheStore();

    // Alternate domains are refused where an origin would be escaped: a/b and ../x give 13 here.
    // An empty text counts as given and is refused too, unlike a request that leaves the member
    // out.
    const HostileCase alternates[] = {
        {"alternate", "..", "13", ""},  {"alternate", "../x", "13", ""},
        {"alternate", "a/b", "13", ""}, {"alternate", "", "13", ""},
        {"alternate", "a b", "13", ""}, {"alternate", a128, "13", ""},
        {"alternate", a127, "0", a127}};
    int round = 0;
    for (const HostileCase &c : alternates) {
        ForgetCalls();
        ScriptToken(kToken);
        // Each round gets a fresh file name, alt0, alt1 and so on. These requests have no origin,
        // so the first copy would go directly into the token directory, and a reused name could
        // make a round fail for the wrong reason.
        std::string name = "alt" + std::to_string(round++);
        PluginResponse r = End("4", {{"enctokenfilename", name}, {"alternatedomainname", c.value}});
        EXPECT_EQ(r.json()["pluginRetCode"].asString(), c.pluginRetCode) << c.value;
        if (!c.filedAt.empty()) {
            EXPECT_EQ(ReadFile(TokenDir() + "/" + c.filedAt + "/" + name), kToken) << c.value;
        } else {
            // A refused alternate domain files no first copy either.
            EXPECT_FALSE(FileExists(TokenDir() + "/" + name)) << c.value;
        }
    }
    ExpectNothingOutsideTheStore();
    // A text of ../x taken literally would climb out of the token directory, so two places above
    // it are checked by name as well.
    EXPECT_FALSE(FileExists(dir / "x"));
    EXPECT_FALSE(FileExists(dir / "keystead/x"));
}

TEST_P(Provisioning, EngineClaimingMoreThanItWasOfferedIsRefused) {
    // The engine was offered 8 bytes, writes 4 and claims 300. Trusting the claimed length would
    // read past the buffer, so the answer has neither token nor file: plugin code 13, beside the
    // engine's own 0.
    sim->script(EndEntry(), R"({"rc":0,"out":"01020304","len":300})");
    PluginResponse r = End("3", {{"enctokenfilename", "t"}, {"expenctokenlen", "8"}});
    EXPECT_EQ(r.body, R"({"fnRetCode":"0","pluginRetCode":"13","success":"true"})");
    EXPECT_FALSE(FileExists(TokenDir()));
}

TEST_P(Provisioning, RequestsFilingOneNameAtOnceLeaveOneToken) {
    // As many as one caller may hold open: all file into its directory.
    constexpr int kThreads = static_cast<int>(kMaxProvisioningSessionsPerOrigin);
    ScriptToken(kToken);
    // The sessions are opened one after another before any thread starts, so only the ends
    // compete. Each thread then has its own handle, and what they share is the file name.
    for (int t = 0; t < kThreads; ++t)
        OpenSession(100 + t);
    std::vector<std::string> codes(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread writes only its own element of a vector that is already at full size, so
            // no lock is needed. The elements are read after all threads have been joined.
            codes[t] = EndOpened("3", {{"enctokenfilename", "same"}}, "", 100 + t)
                           .json()["pluginRetCode"]
                           .asString();
        });
    for (auto &th : threads)
        th.join();
    int filed = 0;
    for (const std::string &code : codes) {
        if (code == "0")
            ++filed;
        else
            EXPECT_EQ(code, "13");
    }
    // Exactly one request may win the name, and the others get 13. A separate check for the file
    // followed by a write could let two of them through.
    EXPECT_EQ(filed, 1);
    EXPECT_EQ(ReadFile(TokenDir() + "/same"), kToken);
    // The exact set also shows that the losing requests leave no partial or temporary files
    // behind.
    EXPECT_EQ(Tree(TokenDir()), std::set<std::string>{"same"});
}

// A body that every session operation (3, 4, 7, 8) takes as complete.
std::string AnySessionBody(const std::string &session) {
    // The body must be complete for every operation, because a missing parameter is refused with
    // the same codes, 13 and 12, as an unknown session. With a member missing the tests below
    // would pass without reaching the session check.
    return Body({{"appname", "app"},
                 {"sessionhandle", session},
                 {"expenctokenlen", "64"},
                 {"expdatalen", "64"},
                 {"b64data", "AQ=="}});
}

TEST_P(Provisioning, EndedOrRefusedSessionsCannotBeContinued) {
    // An end closes the session whatever the engine answered, 11 aside (tested above).
    for (const char *api : {"3", "4"}) {
        for (const char *rc : {"0", "5"}) {
            ForgetCalls();
            sim->script(EndEntry(), std::string(R"({"rc":)") + rc + R"(,"len":0})");
            ASSERT_EQ(End(api, {{"enctokenfilename", "t"}}).json()["pluginRetCode"].asString(),
                      "0");
            // Counted after the end itself, so any later increase must come from one of the four
            // follow-up requests. They have to be refused before the engine is called.
            const Json::ArrayIndex before = sim->calls().size();
            for (const char *next : {"3", "4", "7", "8"})
                EXPECT_EQ(host->Data(next, AnySessionBody("7")).body, Answer("13", "12"))
                    << "API " << next << " after API " << api << " answered " << rc;
            EXPECT_EQ(sim->calls().size(), before) << "the engine was called";
        }
    }
    // A start that the engine refused opened nothing, though its handle is answered.
    ForgetCalls();
    // The refused start carries the handle 9, which is passed on in the answer. Using it
    // afterwards must fail like any unknown session, so the handle is only remembered when the
    // engine's result is 0.
    sim->script(StartEntry(), R"({"rc":9,"sess":9})");
    EXPECT_EQ(host->Data("2", Body({{"appname", "app"}})).json()["sessionHandle"].asString(), "9");
    EXPECT_EQ(host->Data("3", AnySessionBody("9")).body, Answer("13", "12"));
    EXPECT_TRUE(sim->callsTo(EndEntry()).empty());
}

// Enough callers, each at its limit, fill the table; one more caller's start forgets
// the oldest session of all.
TEST_P(Provisioning, TheOldestOfTooManySessionsIsForgotten) {
    // Callers times share sessions fill the table without any caller going over its own limit.
    // Handles count up from 1, so the first caller owns 1 to share, the next one the following
    // share, and the last handle before the extra start equals the table size.
    const uint32_t share = static_cast<uint32_t>(kMaxProvisioningSessionsPerOrigin);
    const uint32_t callers = static_cast<uint32_t>(kMaxProvisioningSessions) / share;
    auto origin = [](uint32_t caller) {
        return OriginHeader("https://c" + std::to_string(caller) + ".example");
    };
    uint32_t handle = 0;
    for (uint32_t caller = 0; caller < callers; ++caller)
        for (uint32_t n = 0; n < share; ++n)
            OpenSession(++handle, origin(caller));
    const uint32_t newest = handle + 1;
    OpenSession(newest, origin(callers));
    sim->script(EndEntry(), R"({"rc":5})");
    // Handle 1 is the oldest and was dropped for the newcomer. Handle 2, of the same caller, and
    // the newest one still work, which shows that exactly one session made way. The refused end
    // leaves only two calls at the engine.
    EXPECT_EQ(EndOpened("3", {}, origin(0), 1).body, Answer("13", "12"));
    EXPECT_EQ(EndOpened("3", {}, origin(0), 2).json()["pluginRetCode"].asString(), "0");
    EXPECT_EQ(EndOpened("3", {}, origin(callers), newest).json()["pluginRetCode"].asString(), "0");
    EXPECT_EQ(sim->callsTo(EndEntry()).size(), 2u);
}

// The full answer to a start over the caller's limit: engine code 10, plugin code 15 and a
// message. The two raw literals join into one line of JSON, so the space before the break belongs
// to the text.
const std::string kTooManySessions = R"({"fnRetCode":"10","msg":"too many open provisioning )"
                                     R"(sessions","pluginRetCode":"15","success":"true"})";

// A caller at its limit is refused before the engine hears of it, until one of its
// sessions ends in a way that closes it in the engine.
TEST_P(Provisioning, ACallerAtItsLimitIsRefusedUntilASessionEnds) {
    const std::string shop = OriginHeader("https://shop.example");
    const uint32_t share = static_cast<uint32_t>(kMaxProvisioningSessionsPerOrigin);
    for (uint32_t handle = 1; handle <= share; ++handle)
        OpenSession(handle, shop);
    // Each start the engine takes opens a handle of its own.
    uint32_t fresh = 100;
    // The counter goes up on each call, also when the start is refused, so the handles run 101,
    // 102 and so on. This keeps an accepted start from being given a handle that an earlier one
    // already has.
    auto start = [&](const std::string &headers) {
        sim->script(StartEntry(), "{\"rc\":0,\"sess\":" + std::to_string(++fresh) + "}");
        return host->Data("2", Body({{"appname", "app"}}), headers);
    };
    const Json::ArrayIndex before = sim->calls().size();
    EXPECT_EQ(start(shop).body, kTooManySessions);
    EXPECT_EQ(sim->calls().size(), before) << "the refused start reached the engine";
    // The other callers are untouched.
    EXPECT_EQ(start("").json()["pluginRetCode"].asString(), "0");

    // How each end leaves the caller's room: 11 keeps the session open, a failure may
    // leave it in the engine, 0 closes it.
    const struct {
        const char *rc;
        bool roomAfter;
    } ends[] = {{"11", false}, {"5", false}, {"0", true}};
    uint32_t handle = 0;
    // Ends handles 1, 2 and 3 in turn. After 11 and after 5 the next start still gets 15; only the
    // end answered 0 frees a place. With 5 the session can no longer be continued, yet it goes on
    // counting, because the engine may still hold it.
    for (const auto &end : ends) {
        sim->script(EndEntry(), std::string(R"({"rc":)") + end.rc + R"(,"len":0})");
        ASSERT_EQ(EndOpened("3", {{"enctokenfilename", "t"}}, shop, ++handle)
                      .json()["pluginRetCode"]
                      .asString(),
                  "0");
        EXPECT_EQ(start(shop).json()["pluginRetCode"].asString(), end.roomAfter ? "0" : "15")
            << "after an end answered " << end.rc;
    }
    // The start accepted after the end answered 0 took the freed place, so the caller is at its
    // limit again. One end must not free more than one place.
    EXPECT_EQ(start(shop).body, kTooManySessions);
}

// An end the engine answered 3 (it holds no session of that handle for that applet) gives
// the place back, unless the end named another applet than the session's: the engine
// answers 3 for that too while it still holds the session.
TEST_P(Provisioning, AnEndOfASessionTheEngineDoesNotHoldGivesThePlaceBack) {
    const std::string shop = OriginHeader("https://shop.example");
    const uint32_t share = static_cast<uint32_t>(kMaxProvisioningSessionsPerOrigin);
    // One session the engine opened, then handles it never opened for the rest of the share.
    const std::string held =
        host->Data("2", Body({{"appname", "app"}}), shop).json()["sessionHandle"].asString();
    // Begins at 1 and stops before share, which together with the session in held fills the share
    // exactly.
    for (uint32_t handle = 1; handle < share; ++handle)
        OpenSession(handle, shop);
    uint32_t fresh = 100;
    auto start = [&] {
        sim->script(StartEntry(), "{\"rc\":0,\"sess\":" + std::to_string(++fresh) + "}");
        return host->Data("2", Body({{"appname", "app"}}), shop).json()["pluginRetCode"].asString();
    };
    EXPECT_EQ(start(), "15");

    // The end entry point is not scripted in this test, so the simulated engine answers for
    // itself: it has no session 1 and returns 3. Exactly one place comes back, as the two starts
    // after it show.
    EXPECT_EQ(EndOpened("3", {}, shop, 1).json()["fnRetCode"].asString(), "3");
    EXPECT_EQ(start(), "0");
    EXPECT_EQ(start(), "15");

    // The handle is right but the applet is not, so the engine also answers 3. Freeing the place
    // on that answer alone would let a caller open more engine sessions than its share by naming
    // wrong applets.
    Json::Value wrongApplet =
        host->Data(
                "3",
                Body({{"appname", "another"}, {"sessionhandle", held}, {"expenctokenlen", "64"}}),
                shop)
            .json();
    EXPECT_EQ(wrongApplet["fnRetCode"].asString(), "3") << wrongApplet.toStyledString();
    EXPECT_EQ(start(), "15") << "the engine still holds the session";
}

// Runs every Provisioning test once per generation, with the suffix gen2 or gen3 in its name.
INSTANTIATE_TEST_SUITE_P(Generations, Provisioning, ::testing::Values(kGeneration2, kGeneration3),
                         GenerationName);

// A page's session against the engine's own behaviour: nobody but that page can read
// its hello, hand it a seed or take its token.
class SessionOwnership : public EachGeneration {
protected:
    static constexpr const char *kBank = "Origin: https://bank.example\r\n";
    static constexpr const char *kOther = "Origin: https://evil.example\r\n";

    // Returns the parsed answer for checks on single members. Where a refusal must match to the
    // letter, the tests call host->Data and compare the whole body.
    Json::Value Run(const char *api, const Pairs &pairs, const std::string &headers) {
        return host->Data(api, Body(pairs), headers).json();
    }
    static Pairs Get(const std::string &session) {
        return {{"appname", "app"}, {"sessionhandle", session}, {"expdatalen", "1024"}};
    }
    // The message is encoded here, so callers pass the plain text of a seed message. Get and
    // Finish build the bodies for reading the hello and for ending the session in the same way.
    static Pairs Put(const std::string &session, const std::string &message) {
        return {{"appname", "app"}, {"sessionhandle", session}, {"b64data", Base64(message)}};
    }
    static Pairs Finish(const std::string &session, const std::string &name) {
        return {{"appname", "app"},
                {"sessionhandle", session},
                {"expenctokenlen", "1024"},
                {"enctokenfilename", name}};
    }
    // The files below the token directory whose own name is name.
    std::vector<std::string> FilesNamed(const std::string &name) const {
        std::vector<std::string> found;
        // An entry matches if it is the name itself or ends in a slash plus the name. For t and
        // https_bank.example/t, 20 characters long, the comparison starts at 20 - 1 - 1 = 18 and
        // sees /t. The length check comes first because the subtraction is unsigned and would wrap
        // for shorter entries.
        for (const std::string &entry : Tree(TokenDir()))
            if (entry == name ||
                (entry.size() > name.size() &&
                 entry.compare(entry.size() - name.size() - 1, std::string::npos, "/" + name) == 0))
                found.push_back(entry);
        return found;
    }
};

// Runs the full exchange of start (2), hello (8), seed (7) and end (3) as the bank's page, with
// the intruders' attempts placed between hello and seed, when the session is open and waiting.
TEST_P(SessionOwnership, AnotherCallerCannotTakeOverALiveSession) {
    const std::string session = Run("2", {{"appname", "app"}}, kBank)["sessionHandle"].asString();
    const std::string hello = FromBase64(Run("8", Get(session), kBank)["b64Data"].asString());
    // The seed message is built from this hello, so a hello without a nonce stops the test here
    // instead of causing a confusing failure later.
    ASSERT_NE(hello.find("\"nonce\":\""), std::string::npos) << hello;
    const std::string seed = SeedMessage(hello);

    // Between the hello and the seed: every other caller, and a nearby handle.
    const std::string nearby = std::to_string(std::stoul(session) + 1);
    // Two intruders use the right handle from the wrong caller, and the third is the right caller
    // with a handle one higher than its own. Both facts must fit, and the answer is the same in
    // each case, so it does not reveal whether the handle exists.
    const struct {
        const char *who;
        std::string headers;
        std::string session;
    } intruders[] = {{"another origin", kOther, session},
                     {"a request without Origin", "", session},
                     {"a handle never handed out", kBank, nearby}};
    const Json::ArrayIndex before = sim->calls().size();
    for (const auto &in : intruders) {
        for (const auto &[api, pairs] :
             {std::pair<const char *, Pairs>{"3", Finish(in.session, "x")},
              {"4", Finish(in.session, "x")},
              {"7", Put(in.session, seed)},
              {"8", Get(in.session)}})
            EXPECT_EQ(host->Data(api, Body(pairs), in.headers).body, Answer("13", "12"))
                << in.who << ", API " << api;
    }
    EXPECT_EQ(sim->calls().size(), before) << "the engine was called";

    // The page itself goes on as if nothing had happened.
    EXPECT_EQ(Run("7", Put(session, seed), kBank)["fnRetCode"].asString(), "0");
    Json::Value end = Run("3", Finish(session, "t"), kBank);
    EXPECT_EQ(end["pluginRetCode"].asString(), "0") << end.toStyledString();
    EXPECT_EQ(end["fnRetCode"].asString(), "0") << end.toStyledString();
    const std::string token = FromBase64(end["b64EncToken"].asString());
    ASSERT_FALSE(token.empty());
    const std::vector<std::string> filed = FilesNamed("t");
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(ReadFile(TokenDir() + "/" + filed[0]), token);
    // The intruders asked for their token to be filed as x, so the name is looked for in every
    // directory, not just in their own.
    EXPECT_TRUE(FilesNamed("x").empty());
}

// The engine keeps a small table and drops its oldest session whoever opened it: a
// flood of starts from one caller must not reach it, so the bank's session stays open.
TEST_P(SessionOwnership, AnotherCallersFloodOfStartsLeavesTheSessionOpen) {
    const std::string session = Run("2", {{"appname", "app"}}, kBank)["sessionHandle"].asString();
    const std::size_t share = kMaxProvisioningSessionsPerOrigin;
    for (std::size_t n = 1; n <= 300; ++n) {
        const Json::ArrayIndex before = sim->calls().size();
        PluginResponse r = host->Data("2", Body({{"appname", "app"}}), kOther);
        // The first starts, up to the share, are taken by both engine and plugin. Each one after
        // that must give the limit answer and leave the engine's call count unchanged; the ASSERTs
        // stop at the first miss instead of repeating it for the rest of the loop.
        if (n <= share) {
            EXPECT_EQ(r.json()["fnRetCode"].asString(), "0") << n << ": " << r.body;
            EXPECT_EQ(r.json()["pluginRetCode"].asString(), "0") << n;
        } else {
            ASSERT_EQ(r.body, kTooManySessions) << n;
            ASSERT_EQ(sim->calls().size(), before) << n << ": the engine was called";
        }
    }
    // Reading the hello proves that the engine itself still holds the bank's session, which a look
    // at the plugin's answers to the flood alone would not show.
    Json::Value hello = Run("8", Get(session), kBank);
    EXPECT_EQ(hello["fnRetCode"].asString(), "0") << hello.toStyledString();
    EXPECT_NE(FromBase64(hello["b64Data"].asString()).find("\"type\":\"hello\""),
              std::string::npos);
}

// Having no origin is an identity of its own, not a wildcard: the bank's page is refused on such a
// session, while the caller without an origin can go on.
TEST_P(SessionOwnership, ASessionWithoutOriginIsNoPagesEither) {
    const std::string session = Run("2", {{"appname", "app"}}, "")["sessionHandle"].asString();
    EXPECT_EQ(host->Data("8", Body(Get(session)), kBank).body, Answer("13", "12"));
    EXPECT_EQ(Run("8", Get(session), "")["fnRetCode"].asString(), "0");
}

INSTANTIATE_TEST_SUITE_P(Generations, SessionOwnership,
                         ::testing::Values(kGeneration2, kGeneration3), GenerationName);

// How often the engine is asked for its generation, and which entry point follows.
class GenerationTest : public EngineLoadTest {
protected:
    // Lists every call in order, including TPX_GetVersion, because the tests below are about when
    // that query happens.
    std::vector<std::string> Fns() const { return FnNames(sim->calls()); }
    void Start() { host->Data("2", Body({{"appname", "a"}})); }
};

TEST_F(GenerationTest, Generation2IsAskedAgainOnEveryOperation) {
    LoadAs(kGeneration2);
    Start();
    Start();
    EXPECT_EQ(Fns(), (std::vector<std::string>{"TPX_GetVersion", "TPX_StartProvisioning",
                                               "TPX_GetVersion", "TPX_StartProvisioning"}));
    // An engine that now reports generation 3 is taken at its word.
    ResetAs(kGeneration3);
    Start();
    Start();
    // After the engine reports generation 3 the answer is kept: the second start asks for no
    // version, and it also reuses the applet's instance, so only the provisioning call remains.
    EXPECT_EQ(Fns(),
              (std::vector<std::string>{"TPX_GetVersion", "TPX3_StartInstance",
                                        "TPX3_StartProvisioning", "TPX3_StartProvisioning"}));
}

// An engine loaded as 0x0300 is driven through the name-based TPX_ entry points, and neither start
// queries the version again, in contrast to the generation 2 case above.
TEST_F(GenerationTest, CachedGenerationZeroIsNeverAskedAgain) {
    LoadAs(0x0300);
    Start();
    Start();
    EXPECT_EQ(Fns(), (std::vector<std::string>{"TPX_StartProvisioning", "TPX_StartProvisioning"}));
}

TEST_F(GenerationTest, FailedQueryAfterASuccessSticksAtNameBasedCalls) {
    LoadAs(kGeneration2);
    // The failed query carries the version 771 as well, to show that a version delivered with an
    // error is not used.
    sim->script("TPX_GetVersion", R"({"rc":5,"version":771})");
    Start();
    ResetAs(kGeneration3);
    Start();
    // The engine is fully generation 3 by now, but the earlier failure is remembered: no new query
    // is made and the call stays name-based.
    EXPECT_EQ(Fns(), (std::vector<std::string>{"TPX_StartProvisioning"}));
}

// Generation 3: applet instances are started on demand and all forgotten at the end
// of a session.
class Instances : public EngineOpTest {
protected:
    uint32_t Generation() const override { return kGeneration3; }
    // Gives the applet names in the order their instances were started, repeats included. A
    // repeated name means that the cached instance had been forgotten in between.
    std::vector<std::string> StartedFor() const {
        std::vector<std::string> apps;
        for (const Json::Value &c : sim->callsTo("TPX3_StartInstance"))
            apps.push_back(c["app"].asString());
        return apps;
    }
};

TEST_F(Instances, EndingASessionForgetsEveryInstance) {
    auto start = [this](const char *app) {
        return host->Data("2", Body({{"appname", app}})).json()["sessionHandle"].asString();
    };
    const std::string first = start("a");
    start("b");
    const std::string second = start("a"); // cached
    EXPECT_EQ(StartedFor(), (std::vector<std::string>{"a", "b"}));
    // The first provisioning start in the record belongs to applet a, since start("a") ran first,
    // so its inst is the instance that the end must use and stop.
    uint32_t instanceA = 0;
    for (const Json::Value &c : sim->calls())
        if (c["fn"].asString() == "TPX3_StartProvisioning") {
            instanceA = c["inst"].asUInt();
            break;
        }

    host->Data("3", Body({{"appname", "a"}, {"sessionhandle", first}, {"expenctokenlen", "0"}}));
    Json::Value ended = sim->callsTo("TPX3_EndProvisioning");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["inst"].asUInt(), instanceA);
    Json::Value stopped = sim->callsTo("TPX3_StopInstance");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0]["inst"].asUInt(), instanceA);
    EXPECT_EQ(StartedFor().size(), 2u); // the end used the cached instance

    // Both applets start afresh, b included, whose instance was never stopped.
    start("b");
    // This end needs an instance of a, whose cached one is gone, so a is started again and the
    // list grows to a, b, b, a. The end then forgets everything once more, which is why the last
    // start of b adds another entry.
    host->Data("4", Body({{"appname", "a"}, {"sessionhandle", second}, {"expenctokenlen", "0"}}));
    EXPECT_EQ(StartedFor(), (std::vector<std::string>{"a", "b", "b", "a"}));
    host->Data("2", Body({{"appname", "b"}}));
    EXPECT_EQ(StartedFor(), (std::vector<std::string>{"a", "b", "b", "a", "b"}));
}

// The engine fails the instance start with 9 but still supplies 55. The provisioning start goes
// ahead with that number, and the second request asks for an instance again because a failed one
// is not kept.
TEST_F(Instances, FailedStartIsNotCachedAndItsIdIsPassedOn) {
    sim->script("TPX3_StartInstance", R"({"rc":9,"inst":55})");
    host->Data("2", Body({{"appname", "a"}}));
    host->Data("2", Body({{"appname", "a"}}));
    EXPECT_EQ(StartedFor().size(), 2u);
    for (const Json::Value &c : sim->callsTo("TPX3_StartProvisioning"))
        EXPECT_EQ(c["inst"].asUInt(), 55u);
}

// A generation-3 engine that lacks the generation-3 entry points.
class NoTpx3 : public EachGeneration {
protected:
    std::string Variant() const override { return "no_tpx3"; }
    // The test reads the log from stderr, so logging has to be switched on in the settings.
    void Configure(Json::Value &settings) const override { settings["OvkPluginLogLevel"] = 1; }
};

TEST_P(NoTpx3, Generation3AnswersMissingEntryPointWithoutCallingAnything) {
    // Each end closes the session of the start before it (a generation-3 engine here
    // opens none: the missing entry point is answered before the handle is looked at).
    auto end = [](const PluginResponse &start) {
        // On generation 3 the start answer has no sessionHandle, and asString on the missing
        // member gives an empty text. The request can still be built, and its answer does not
        // depend on the handle.
        return Body({{"appname", "a"},
                     {"sessionhandle", start.json()["sessionHandle"].asString()},
                     {"expenctokenlen", "0"}});
    };
    // Capturing starts before the first operation, because the lines about entry points that could
    // not be loaded are expected in the output from here on.
    StderrCapture capture;
    PluginResponse start = host->Data("2", Body({{"appname", "a"}}));
    PluginResponse end3 = host->Data("3", end(start));
    PluginResponse end4 = host->Data("4", end(host->Data("2", Body({{"appname", "a"}}))));
    std::string log = capture.text();
    // Expected for both generations: the missing entry points are reported in the log even where a
    // generation 2 engine does not need them.
    EXPECT_NE(log.find("[TpxReq] Load failed - m_procAddrTPX3StartProvisioning\n"),
              std::string::npos);
    EXPECT_NE(log.find("[TpxReq] Load failed - m_procAddrTPX3EndProvisioning\n"),
              std::string::npos);
    if (GetParam() >= kGeneration3) {
        const std::string missing = R"({"fnRetCode":"10","pluginRetCode":"11","success":"true"})";
        EXPECT_EQ(start.body, missing);
        EXPECT_EQ(end3.body, missing);
        EXPECT_EQ(end4.body, missing);
        // Not a single call reaches the engine. The lookup failure is answered with 10 and 11, and
        // there is no fallback to the name-based entry points.
        EXPECT_EQ(sim->calls().size(), 0u);
    } else {
        EXPECT_EQ(start.json()["pluginRetCode"].asString(), "0");
        EXPECT_EQ(end3.json()["pluginRetCode"].asString(), "0");
        EXPECT_EQ(end4.json()["pluginRetCode"].asString(), "0");
        EXPECT_EQ(sim->callsTo("TPX_StartProvisioning").size(), 2u);
        EXPECT_EQ(sim->callsTo("TPX_EndProvisioning").size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Generations, NoTpx3, ::testing::Values(kGeneration2, kGeneration3),
                         GenerationName);

class ProvisioningLog : public PluginTest {
protected:
    void Configure(Json::Value &settings) const override { settings["OvkPluginLogLevel"] = 1; }
};

// One session of the bank is open, and two other callers try to end it: one with an escape
// character in its origin and one without an origin. Each refusal must name the origin it came
// from.
TEST_F(ProvisioningLog, RefusedSessionsAreLoggedWithTheCallersOrigin) {
    LoadEngine();
    OpenSession(1, "Origin: https://bank.example\r\n");
    StderrCapture capture;
    const std::string end =
        Body({{"appname", "a"}, {"sessionhandle", "1"}, {"expenctokenlen", "64"}});
    host->Data("3", end, "Origin: https://ev\x1b[2Jil.example\r\n");
    host->Data("3", end);
    const std::string log = capture.text();
    const std::string line = "[TpxReq] Provisioning session refused - not started by this caller, ";
    // The origin arrives in its directory-name form, where ESC is already percent-escaped.
    EXPECT_NE(log.find(line + "origin \"https_ev%1B[2Jil.example\"\n"), std::string::npos) << log;
    EXPECT_NE(log.find(line + "origin \"\"\n"), std::string::npos) << log;
    // The log puts the plugin's code first and the engine-side code second, so a refusal with
    // pluginRetCode 12 and fnRetCode 13 reads 12, 13.
    EXPECT_NE(log.find("[pTPX] EndProvisioning:12, 13\n"), std::string::npos) << log;
    // A raw ESC in the log could control the terminal of whoever reads it, so the byte must not
    // appear anywhere in the output.
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

TEST_F(ProvisioningLog, AStartOverTheCallersLimitIsLoggedWithItsOrigin) {
    LoadEngine();
    const std::string shop = "Origin: https://shop.example\r\n";
    for (uint32_t handle = 1; handle <= kMaxProvisioningSessionsPerOrigin; ++handle)
        OpenSession(handle, shop);
    StderrCapture capture;
    // The share was used up before capturing began, so this one start is the refused one. The log
    // shows plugin code 15 and then 10, the same codes as in the answer.
    host->Data("2", Body({{"appname", "a"}}), shop);
    const std::string log = capture.text();
    EXPECT_NE(log.find("[TpxReq] Provisioning session refused - too many open for origin "
                       "\"https_shop.example\"\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[pTPX] StartProvisioning:15, 10\n"), std::string::npos) << log;
}

TEST_F(ProvisioningLog, TokenBytesNeverReachTheLog) {
    LoadEngine();
    const std::string token = "SECRET-TOKEN-BYTES";
    sim->script("TPX_EndProvisioning", "{\"rc\":0,\"out\":\"" + Hex(token) + "\"}");
    // The session is opened before capturing starts, so the captured text covers just the end that
    // handles the token.
    OpenSession(1);
    StderrCapture capture;
    PluginResponse r = host->Data("3", Body({{"appname", "a"},
                                             {"sessionhandle", "1"},
                                             {"expenctokenlen", "64"},
                                             {"enctokenfilename", "t"}}));
    // Makes sure that the token really passed through the plugin. Without this, its absence from
    // the log would prove nothing.
    ASSERT_EQ(r.json()["b64EncToken"].asString(), Base64(token));
    std::string log = capture.text();
    // Shows that the operation was logged at this level, so the three searches below run over a
    // log that has content. They look for the token as plain bytes, as Base64 and as hex.
    EXPECT_NE(log.find("[pTPX] EndProvisioning:0, 0\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find(Base64(token)), std::string::npos);
    EXPECT_EQ(log.find(Hex(token)), std::string::npos);
}

} // namespace
} // namespace ovk::test
