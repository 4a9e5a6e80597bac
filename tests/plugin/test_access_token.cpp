// Access-token issuing, through the built library's AuthenticateToken.
#include "plugin/access_token.h"

#include "common/base64.h"
#include "plugin_fixture.h"
#include "request/req_resp_handler.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace ovk::test {
namespace {

using namespace std::string_literals;

// The password when the settings name none.
constexpr const char *kDefaultPassword = "mosbyrek";

// The password is put in as JSON text, quotes included, so a test can also pass a number, null or
// an array. Extra members must bring their own leading comma.
std::string TokenBody(const std::string &passwordJson, const std::string &extraMembers = "") {
    return R"({"cap":["security/ovk"],"password":)" + passwordJson + extraMembers + "}";
}
std::string DefaultBody(const std::string &extraMembers = "") {
    return TokenBody("\""s + kDefaultPassword + "\"", extraMembers);
}

// Nested(2, "[", "1", "]") gives "[[1]]". An empty close text is not needed for unclosed input,
// which the tests build directly.
std::string Nested(std::size_t depth, const std::string &open, const std::string &inner,
                   const std::string &close) {
    std::string text;
    text.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < depth; ++i)
        text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i)
        text += close;
    return text;
}

// A refusal has the same status and headers whatever its cause, and no body. The header length
// counts the terminating NUL, hence the + 1.
void ExpectRefused(const PluginResponse &r) {
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(r.hasHeaders);
    EXPECT_EQ(r.headers, kResponseHeaders);
    EXPECT_EQ(r.headerLength, std::strlen(kResponseHeaders) + 1);
    EXPECT_FALSE(r.hasBody) << r.body;
}

// The other members mean something only when ok is true, so callers test it first. The expiry is
// in milliseconds since the epoch.
struct Issued {
    bool ok = false;
    std::string payload; // the token decoded
    int64_t explp = 0;
};

// Checks the layout of an accepted answer and decodes its token.
Issued ExpectAccepted(const PluginResponse &r) {
    Issued issued;
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, kResponseHeaders);
    EXPECT_EQ(r.headerLength, std::strlen(kResponseHeaders) + 1);
    const std::string head = R"({"accessToken":")";
    const std::string tail = R"(","accessTokenHeader":"","accessTokenSignature":""})";
    // The length is checked first, so that the tail's start and the token's length, both found by
    // subtraction, cannot wrap below zero.
    if (r.body.size() < head.size() + tail.size() || r.body.compare(0, head.size(), head) != 0 ||
        r.body.compare(r.body.size() - tail.size(), tail.size(), tail) != 0) {
        // Reports and returns by hand because the ASSERT macros work only in functions returning
        // void. The text is cut to 200 characters, as one test's answer is over a megabyte long.
        ADD_FAILURE() << "unexpected answer: " << r.body.substr(0, 200);
        return issued;
    }
    std::string token = r.body.substr(head.size(), r.body.size() - head.size() - tail.size());
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789+/="),
              std::string::npos)
        << "the token is one line of Base64";
    EXPECT_EQ(token.size() % 4, 0u);

    // Decoding turns four characters into at most three bytes, so a buffer as long as the token is
    // always large enough.
    std::vector<uint8_t> bytes(token.size());
    std::size_t n = DecodeBase64(token.data(), token.size(), bytes.data());
    issued.payload.assign(reinterpret_cast<const char *>(bytes.data()), n);
    // A decoder may accept several spellings of the same bytes; encoding them again and comparing
    // pins the token to one.
    EXPECT_EQ(EncodeBase64Line(bytes.data(), n), token) << "canonical encoding of the payload";

    Json::Value payload;
    Json::Reader reader;
    // The object check has to come before the member lookup, which is not allowed on a number or a
    // text.
    if (!reader.parse(issued.payload, payload, false) || !payload.isObject() ||
        !payload["explp"].isInt64()) {
        ADD_FAILURE() << "payload is not an object with an integer expiry: "
                      << issued.payload.substr(0, 200);
        return issued;
    }
    // The request's other members are carried into the token, but the password must be taken out.
    EXPECT_FALSE(payload.isMember("password"));
    issued.explp = payload["explp"].asInt64();
    issued.ok = true;
    return issued;
}

// Runs one token request and checks that the expiry is an hour after the call.
Issued AcceptedWithExpiry(RecordingHost &host, const std::string &body) {
    // The clock is read on both sides of the call, since a second may turn over during it. With
    // 1000 before and 1001 after, an expiry of 4600000 or 4601000 is right.
    int64_t before = std::time(nullptr);
    PluginResponse r = host.Token(body);
    int64_t after = std::time(nullptr);
    Issued issued = ExpectAccepted(r);
    if (issued.ok) {
        // The expiry is in milliseconds but made from whole seconds.
        EXPECT_EQ(issued.explp % 1000, 0);
        EXPECT_GE(issued.explp, (before + 3600) * 1000);
        EXPECT_LE(issued.explp, (after + 3600) * 1000);
    }
    return issued;
}

// The payload template with E standing for the expiry.
std::string WithExpiry(const std::string &templ, int64_t explp) {
    std::string text = templ;
    std::size_t at = text.find("\"explp\":E");
    // The text "explp": with its quotes and colon is eight characters long, so the E stands at
    // offset 8 and only that one character is replaced.
    if (at != std::string::npos)
        text.replace(at + 8, 1, std::to_string(explp));
    return text;
}

class AccessToken : public PluginTest {};

// The payload is a template: E marks the place of the expiry, which is known only after the
// request.
struct AcceptedCase {
    const char *what;
    std::string body;
    std::string payload;
};

// The payload is compared as text, so the cases also fix its form: members sorted by name, no
// blanks, comments gone. A caller's own expiry is replaced whatever its type, and further
// capabilities are kept.
TEST_F(AccessToken, AcceptedRequestsCarryTheirMembersAndAFreshExpiry) {
    const std::vector<AcceptedCase> cases = {
        {"the plain request", DefaultBody(), R"({"cap":["security/ovk"],"explp":E})"},
        {"a member sorting after the expiry, longer than one Base64 line",
         DefaultBody(R"(,"note":"kept with the token")"),
         R"({"cap":["security/ovk"],"explp":E,"note":"kept with the token"})"},
        {"a member sorting first", DefaultBody(R"(,"aaa":"first")"),
         R"({"aaa":"first","cap":["security/ovk"],"explp":E})"},
        {"an expiry of the caller's own", DefaultBody(R"(,"explp":1)"),
         R"({"cap":["security/ovk"],"explp":E})"},
        {"an expiry given as text", DefaultBody(R"(,"explp":"never")"),
         R"({"cap":["security/ovk"],"explp":E})"},
        {"further capabilities after the first",
         R"({"cap":["security/ovk","other/cap"],"password":"mosbyrek"})",
         R"({"cap":["security/ovk","other/cap"],"explp":E})"},
        {"a block comment before the object", "/* token please */ " + DefaultBody(),
         R"({"cap":["security/ovk"],"explp":E})"},
        {"a line comment before the object", "// token please\n" + DefaultBody(),
         R"({"cap":["security/ovk"],"explp":E})"},
        {"blanks and another member order",
         R"( { "password" : "mosbyrek" , "cap" : [ "security/ovk" ] } )",
         R"({"cap":["security/ovk"],"explp":E})"},
        {"an escaped password", TokenBody(R"("mos\u0062yrek")"),
         R"({"cap":["security/ovk"],"explp":E})"},
        {"members of other types", DefaultBody(R"(,"n":12,"b":true,"o":{"z":null,"a":[1.5]})"),
         R"({"b":true,"cap":["security/ovk"],"explp":E,"n":12,"o":{"a":[1.5],"z":null}})"},
        {"a member nested 100 deep", DefaultBody(",\"deep\":" + Nested(100, "[", "1", "]")),
         R"({"cap":["security/ovk"],"deep":)" + Nested(100, "[", "1", "]") + R"(,"explp":E})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Issued issued = AcceptedWithExpiry(*host, c.body);
        // When the answer could not be decoded the failure is already reported, and comparing an
        // empty payload would only add noise.
        if (issued.ok) {
            EXPECT_EQ(issued.payload, WithExpiry(c.payload, issued.explp));
        }
    }
}

TEST_F(AccessToken, RefusalsAnswer403WithTheHeaderBlockOnly) {
    // To be accepted, cap must be an array whose first element is exactly the capability text, and
    // the password a text equal in every byte. Each case breaks one of these rules or the JSON
    // itself.
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"cap as a plain string", R"({"cap":"security/ovk","password":"mosbyrek"})"},
        {"cap as an empty array", R"({"cap":[],"password":"mosbyrek"})"},
        {"another first capability", R"({"cap":["security/other"],"password":"mosbyrek"})"},
        {"the capability second", R"({"cap":["other","security/ovk"],"password":"mosbyrek"})"},
        {"the capability in other case", R"({"cap":["Security/ovk"],"password":"mosbyrek"})"},
        {"the capability inside an inner array",
         R"({"cap":[["security/ovk"]],"password":"mosbyrek"})"},
        {"cap as an object", R"({"cap":{"0":"security/ovk"},"password":"mosbyrek"})"},
        {"cap missing", R"({"password":"mosbyrek"})"},
        {"the password in other case", TokenBody(R"("MOSBYREK")")},
        {"the password one longer", TokenBody(R"("mosbyreks")")},
        {"the password one shorter", TokenBody(R"("mosbyre")")},
        {"the password with a blank after it", TokenBody(R"("mosbyrek ")")},
        {"the password empty", TokenBody(R"("")")},
        {"the password a number", TokenBody("12345")},
        {"the password in an array", TokenBody(R"(["mosbyrek"])")},
        {"the password null", TokenBody("null")},
        {"the password missing", R"({"cap":["security/ovk"]})"},
        {"the password under another name", R"({"cap":["security/ovk"],"Password":"mosbyrek"})"},
        {"a body that is an array", "[" + DefaultBody() + "]"},
        {"a body that is a number", "42"},
        {"a body that is a string", R"("mosbyrek")"},
        {"a body that is not JSON", "cap=security/ovk&password=mosbyrek"},
        {"an empty body", ""},
        {"a body of blanks", " \r\n\t"},
        {"a comment alone", "/* nothing */"},
        {"a truncated object", R"({"cap":["security/ovk"],"password":"mosbyrek")"},
        {"a trailing comma", DefaultBody(",")},
        {"single-quoted names", R"({'cap':['security/ovk'],'password':'mosbyrek'})"},
    };
    for (const auto &[what, body] : cases) {
        SCOPED_TRACE(what);
        ExpectRefused(host->Token(body));
    }
}

TEST_F(AccessToken, DeeplyNestedBodiesAreRefusedWithoutExhaustingTheStack) {
    // A thousand times deeper than the nested member accepted above, so a reader that recursed
    // without a limit would risk running out of stack.
    constexpr std::size_t kDepth = 100000;
    // In the last case capability and password are both right, so the depth alone must bring the
    // refusal.
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"arrays", Nested(kDepth, "[", "", "]")},
        {"objects", Nested(kDepth, R"({"a":)", "1", "}")},
        {"unclosed arrays", std::string(kDepth, '[')},
        {"a right request with a deep member",
         DefaultBody(",\"deep\":" + Nested(kDepth, "[", "", "]"))},
    };
    for (const auto &[what, body] : cases) {
        SCOPED_TRACE(what);
        ExpectRefused(host->Token(body));
    }
    ExpectAccepted(host->Token(DefaultBody())); // and the plug-in still works
}

// Bodies come from clients: every byte is taken as the reader takes it.
TEST_F(AccessToken, OddBytesAreAcceptedOrRefusedByTheSameRules) {
    // The s suffix keeps the length of a literal; without it the text would end at its first NUL
    // and the case would test nothing. A NUL inside a member comes back escaped, and each invalid
    // byte becomes one replacement character.
    const std::vector<AcceptedCase> accepted = {
        {"a NUL inside a member", DefaultBody(",\"x\":\"a\0b\""s),
         R"({"cap":["security/ovk"],"explp":E,"x":"a\u0000b"})"},
        {"invalid UTF-8 inside a member", DefaultBody(",\"x\":\"\xff\xfe\""s),
         R"({"cap":["security/ovk"],"explp":E,"x":"\ufffd\ufffd"})"},
        {"a NUL after the object (the reader stops after the first value)", DefaultBody() + "\0"s,
         R"({"cap":["security/ovk"],"explp":E})"},
        {"text after the object", DefaultBody() + " and more",
         R"({"cap":["security/ovk"],"explp":E})"},
    };
    for (const auto &c : accepted) {
        SCOPED_TRACE(c.what);
        Issued issued = AcceptedWithExpiry(*host, c.body);
        if (issued.ok) {
            EXPECT_EQ(issued.payload, WithExpiry(c.payload, issued.explp));
        }
    }
    // A comparison that stopped at the first NUL would take "mosbyrek\0" for the right password,
    // so the length has to count too.
    const std::vector<std::pair<const char *, std::string>> refused = {
        {"a NUL at the end of the password", TokenBody("\"mosbyrek\0\""s)},
        {"a NUL inside the password", TokenBody("\"mosb\0yrek\""s)},
        {"a NUL before the object", "\0"s + DefaultBody()},
        {"invalid UTF-8 in the password", TokenBody("\"mosbyrek\xff\""s)},
        {"invalid UTF-8 outside strings", "\xff" + DefaultBody()},
    };
    for (const auto &[what, body] : refused) {
        SCOPED_TRACE(what);
        ExpectRefused(host->Token(body));
    }
}

TEST_F(AccessToken, MegabyteMemberComesBackAsOneLineToken) {
    // Exactly 1048576 characters, which makes a token of about 1.4 million. ExpectAccepted fails
    // if a line break appears anywhere in it.
    const std::string big(1 << 20, 'x');
    Issued issued = AcceptedWithExpiry(*host, DefaultBody(",\"big\":\"" + big + "\""));
    if (issued.ok) {
        EXPECT_EQ(issued.payload,
                  WithExpiry(R"({"big":")" + big + R"(","cap":["security/ovk"],"explp":E})",
                             issued.explp));
    }
}

// The settings file is rewritten between requests with nothing reloaded, so a changed password
// must count from the very next request.
TEST_F(AccessToken, PasswordIsReadFromTheSettingsAtEachRequest) {
    Json::Value settings = DefaultSettings();
    settings["AccessTokenPassword"] = "first \"secret\" \xc3\xa4";
    WriteSettings(settings);
    const std::string first = TokenBody(R"("first \"secret\" \u00e4")");
    ExpectAccepted(host->Token(first));
    // A password in the settings replaces the default and does not stand beside it.
    ExpectRefused(host->Token(DefaultBody()));

    settings["AccessTokenPassword"] = "second";
    WriteSettings(settings);
    ExpectRefused(host->Token(first));
    ExpectAccepted(host->Token(TokenBody(R"("second")")));
}

TEST_F(AccessToken, BrokenPasswordSettingRefusesEveryoneInsteadOfTheDefault) {
    Json::Value settings = DefaultSettings();
    settings["AccessTokenPassword"] = 42;
    WriteSettings(settings);
    ExpectRefused(host->Token(DefaultBody()));
    ExpectRefused(host->Token(TokenBody("42")));
    WriteFile(dir / "settings.json", "{ not json");
    ExpectRefused(host->Token(DefaultBody()));
    // Without a settings file at all the default applies.
    PointPluginSettingsAt(dir / "absent.json");
    ExpectAccepted(host->Token(DefaultBody()));
}

#ifndef _WIN32
// As the system-wide unit's LoadCredential= hands it over: the password drawn at install.
// Windows has no such service manager credential; the registry value is the one place.
TEST_F(AccessToken, ServiceCredentialStandsInForAPasswordTheSettingsLack) {
    const std::filesystem::path credentials = dir / "credentials";
    std::filesystem::create_directories(credentials);
    const std::filesystem::path credential = credentials / "ovk-access-token-password";
    setenv("CREDENTIALS_DIRECTORY", credentials.c_str(), 1);
    WriteFile(credential, "drawn-at-install\n");
    Json::Value settings = DefaultSettings();
    WriteSettings(settings);
    ExpectAccepted(host->Token(TokenBody(R"("drawn-at-install")")));
    ExpectRefused(host->Token(DefaultBody()));
    // The settings file's own password wins.
    settings["AccessTokenPassword"] = "own";
    WriteSettings(settings);
    ExpectAccepted(host->Token(TokenBody(R"("own")")));
    ExpectRefused(host->Token(TokenBody(R"("drawn-at-install")")));
    // An empty credential refuses everyone rather than fall back to the default.
    WriteSettings(DefaultSettings());
    WriteFile(credential, "");
    ExpectRefused(host->Token(DefaultBody()));
    ExpectRefused(host->Token(TokenBody(R"("")")));
    // Without the credential file the default applies, as without the directory.
    std::filesystem::remove(credential);
    ExpectAccepted(host->Token(DefaultBody()));
    unsetenv("CREDENTIALS_DIRECTORY");
}
#endif

TEST_F(AccessToken, PasswordNeverReachesTheLog) {
    Json::Value settings = DefaultSettings();
    settings["OvkPluginLogLevel"] = 1;
    settings["AccessTokenPassword"] = "canary-pass-7f3a";
    WriteSettings(settings);
    // The capture starts before the engine is loaded, so that what loading writes to the log is
    // caught as well.
    StderrCapture capture;
    LoadEngine();
    ExpectAccepted(host->Token(TokenBody(R"("canary-pass-7f3a")")));
    // Covers an accepted request, a wrong password differing in its last character, and a
    // malformed request that carries the password in cap too, since each takes a different way
    // through the checks.
    ExpectRefused(host->Token(TokenBody(R"("canary-pass-7f3b")")));
    ExpectRefused(host->Token(R"({"cap":"canary-pass-7f3a","password":"canary-pass-7f3a"})"));
    std::string log = capture.text();
    // Shows that logging and capture both work; with an empty log the search below would pass
    // without proving anything.
    ASSERT_NE(log.find("processrequest for health return success"), std::string::npos)
        << "the log is on";
    // Looks for the part the right and the wrong password share, so either one would be found,
    // even if cut short.
    EXPECT_EQ(log.find("canary-pass"), std::string::npos) << log;
}

TEST_F(AccessToken, IssuesTokensAlongsideOtherRequests) {
    constexpr int kThreads = 4;
    constexpr int kRequestsPerThread = 25;
    // Atomic because four threads count into it.
    std::atomic<int> issued{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRequestsPerThread; ++i) {
                PluginResponse r = host->Token(DefaultBody(R"(,"note":"parallel")"));
                if (r.status == 200 && r.result && r.hasBody)
                    ++issued;
            }
        });
    // A fifth thread sends health requests meanwhile, so token requests run alongside another kind
    // of request too.
    threads.emplace_back([&] {
        for (int i = 0; i < kRequestsPerThread; ++i)
            host->Health();
    });
    for (auto &t : threads)
        t.join();
    // Every request must succeed: 4 threads times 25 requests make 100 tokens.
    EXPECT_EQ(issued.load(), kThreads * kRequestsPerThread);
}

TEST_F(AccessToken, MissingArgumentsNeverCrash) {
    auto authenticate =
        reinterpret_cast<ProcessRequestFn>(LibrarySymbol(host->library(), "AuthenticateToken"));
    ASSERT_NE(authenticate, nullptr);
    const std::string body = DefaultBody();
    const auto *bytes = reinterpret_cast<const uint8_t *>(body.data());
    auto size = static_cast<uint32_t>(body.size());

    // An out-argument missing: nothing can be handed over, so nothing is written.
    for (int missing = 0; missing < 5; ++missing) {
        SCOPED_TRACE(missing);
        uint16_t status = 7;
        uint32_t headerLength = 7, responseLength = 7;
        char *headerBlock = nullptr, *responseBody = nullptr;
        bool result = authenticate(
            nullptr, nullptr, nullptr, size, bytes, missing == 0 ? nullptr : &status,
            missing == 1 ? nullptr : &headerLength, missing == 2 ? nullptr : &headerBlock,
            missing == 3 ? nullptr : &responseLength, missing == 4 ? nullptr : &responseBody);
        EXPECT_FALSE(result);
        EXPECT_EQ(status, 7);
        EXPECT_EQ(headerBlock, nullptr);
        EXPECT_EQ(responseBody, nullptr);
    }

    // No body bytes although a length is given: a refusal like any other.
    uint16_t status = 0;
    uint32_t headerLength = 0, responseLength = 0;
    char *headerBlock = nullptr, *responseBody = nullptr;
    EXPECT_FALSE(authenticate(nullptr, nullptr, nullptr, size, nullptr, &status, &headerLength,
                              &headerBlock, &responseLength, &responseBody));
    EXPECT_EQ(status, 403);
    ASSERT_NE(headerBlock, nullptr);
    EXPECT_STREQ(headerBlock, kResponseHeaders);
    EXPECT_EQ(responseBody, nullptr);
    std::free(headerBlock);
}

TEST(ConstantTimeEquals, ComparesEveryByteAndTheLength) {
    // The pairs include a difference in the last byte only, in length only, after an embedded NUL,
    // and in the top bit only (0xff against 0x7f).
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"mosbyrek", "mosbyrek", true},  {"", "", true},
        {"mosbyrek", "mosbyre", false},  {"mosbyrek", "mosbyreks", false},
        {"mosbyrek", "Mosbyrek", false}, {"mosbyrek", "mosbyrej", false},
        {"mosbyrek", "", false},         {"mosbyrek", "mosbyrek\0"s, false},
        {"a\0b"s, "a\0b"s, true},        {"a\0b"s, "a\0c"s, false},
        {"\xff", "\x7f", false},
    };
    for (const auto &[a, b, equal] : cases) {
        EXPECT_EQ(ConstantTimeEquals(a, b), equal) << '"' << a << "\" vs \"" << b << '"';
        // Compared both ways round, because with unequal lengths a loop over the first text's
        // length could give different results for the two orders.
        EXPECT_EQ(ConstantTimeEquals(b, a), equal) << '"' << b << "\" vs \"" << a << '"';
    }
}

} // namespace
} // namespace ovk::test
