// One-time passwords (API 15), through the built library against the simulated engine.
#include "engine_op_test.h"
#include "stderr_capture.h"

#include "common/base64.h"
#include "engine/token_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ovk::test {
namespace {

constexpr const char *kApplet = "C41A0B7E93D24F58A6E1B3C07D952F1A";

using Params = std::map<std::string, std::string>;

// A well-formed request: token "token", vendor data "vendor". The engine refuses
// the token itself (it did not seal it), which most tests here need not care about.
Params Request() {
    // The values are text, numbers included. A test copies this map and changes or erases keys, so
    // a different outcome comes from those keys.
    return {{"appname", kApplet},     {"sessionhandle", "7"},        {"expotplen", "6"},
            {"expenctokenlen", "16"}, {"b64vendordata", "dmVuZG9y"}, {"b64tokendata", "dG9rZW4="}};
}

class Otp : public EngineOpTest {
protected:
    Json::Value Run(const Params &params) { return host->Data("15", Body(params)).json(); }

    // The single call the operation made to the engine.
    Json::Value OnlyCall() {
        // Recorded calls add up until sim->reset(), so a test with several requests must reset
        // between them before it comes here. With any other count than one this reports a failure
        // and returns a null value, so that no absent element is read.
        Json::Value calls = sim->calls();
        EXPECT_EQ(calls.size(), 1u);
        return calls.size() == 1 ? calls[0] : Json::Value();
    }

    // Files lying directly in the token directory are found by requests without an Origin header;
    // a request that carries one does not get them.
    void FileToken(const std::string &name, const std::string &bytes) {
        CreateDirectories(TokenDir());
        WriteFile(TokenDir() + "/" + name, bytes);
    }

    // A token the engine sealed for kApplet, provisioned as a page does it (the requests
    // carrying headers) and filed under fileName; the engine's records are cleared
    // afterwards.
    std::string SealedToken(const std::string &fileName, const std::string &headers = "",
                            const std::string &seed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ") {
        std::string session = host->Data("2", Body({{"appname", kApplet}}), headers)
                                  .json()["sessionHandle"]
                                  .asString();
        Params get = {{"appname", kApplet}, {"sessionhandle", session}, {"expdatalen", "1024"}};
        std::string hello =
            FromBase64(host->Data("8", Body(get), headers).json()["b64Data"].asString());
        std::string message = SeedMessage(hello, seed);
        host->Data(
            "7",
            Body({{"appname", kApplet}, {"sessionhandle", session}, {"b64data", Base64(message)}}),
            headers);
        Json::Value end = host->Data("3",
                                     Body({{"appname", kApplet},
                                           {"sessionhandle", session},
                                           {"expenctokenlen", "1024"},
                                           {"enctokenfilename", fileName}}),
                                     headers)
                              .json();
        EXPECT_EQ(end["pluginRetCode"].asString(), "0") << end.toStyledString();
        sim->reset();
        return FromBase64(end["b64EncToken"].asString());
    }
};

TEST_F(Otp, EngineGetsEveryArgumentAndAnswersWithPasswordAndRenewedToken) {
    // "out" is the password "123456" in hex, and "out2" is a renewed token of the bytes 00 ff 10.
    // The zero byte shows that the token is not handled as a C string: it comes back whole as
    // "AP8Q".
    sim->script("TPX_GetOTP", R"({"rc":0,"out":"313233343536","out2":"00ff10"})");
    EXPECT_EQ(host->Data("15", Body(Request())).body,
              R"({"b64Data":"MTIzNDU2","b64EncToken":"AP8Q","fnRetCode":"0",)"
              R"("pluginRetCode":"0","success":"true"})");
    Json::Value call = OnlyCall();
    EXPECT_EQ(call["fn"].asString(), "TPX_GetOTP");
    EXPECT_EQ(call["app"].asString(), kApplet);
    EXPECT_EQ(call["sess"].asUInt(), 7u);
    // Lengths count decoded bytes: "dG9rZW4=" has 8 characters but gives 5 bytes.
    EXPECT_EQ(call["token_len"].asUInt(), 5u);
    EXPECT_EQ(call["token"].asString(), Hex("token"));
    EXPECT_EQ(call["vendor_len"].asUInt(), 6u);
    EXPECT_EQ(call["vendor"].asString(), Hex("vendor"));
    EXPECT_EQ(call["otp_cap"].asUInt(), 6u);
    EXPECT_FALSE(call["otp_null"].asBool());
    EXPECT_EQ(call["token_cap"].asUInt(), 16u);
    EXPECT_FALSE(call["new_token_null"].asBool());
}

TEST_F(Otp, OneEntryPointForEveryGeneration) {
    sim->setVersion(0x0303);
    // The token from Request was not sealed by this engine, so the check is limited to
    // pluginRetCode and the entry point used.
    EXPECT_EQ(Run(Request())["pluginRetCode"].asString(), "0");
    EXPECT_EQ(OnlyCall()["fn"].asString(), "TPX_GetOTP");
}

TEST_F(Otp, DefaultEngineGivesSixDigits) {
    // Without a script the engine works out the password itself, and for that it needs a token it
    // has sealed.
    const std::string token = SealedToken("six");
    Params p = Request();
    p["b64tokendata"] = Base64(token);
    // The renewed token is as long as the one given, so a capacity of exactly that size is enough.
    p["expenctokenlen"] = std::to_string(token.size());
    Json::Value r = Run(p);
    EXPECT_EQ(r["fnRetCode"].asString(), "0");
    std::string otp = FromBase64(r["b64Data"].asString());
    EXPECT_EQ(otp.size(), 6u);
    EXPECT_EQ(otp.find_first_not_of("0123456789"), std::string::npos) << otp;
    EXPECT_EQ(FromBase64(r["b64EncToken"].asString()).size(), token.size());
}

TEST_F(Otp, MissingOrOversizedParametersAnswer12And13) {
    std::vector<std::pair<std::string, std::string>> cases = {{"no body", ""}, {"{}", "{}"}};
    // b64tokendata is not in this list: the token can also come from the store, and having neither
    // source gives an answer of its own, 10 with 13.
    for (const char *key :
         {"appname", "sessionhandle", "expotplen", "expenctokenlen", "b64vendordata"}) {
        Params p = Request();
        p.erase(key);
        cases.emplace_back(std::string("without ") + key, Body(p));
    }
    Params longName = Request();
    // One character too many; the 512 tried at the end still reach the engine whole.
    longName["appname"] = std::string(513, 'a');
    cases.emplace_back("appname of 513", Body(longName));
    for (const auto &[what, body] : cases) {
        EXPECT_EQ(host->Data("15", body).body,
                  R"({"fnRetCode":"13","pluginRetCode":"12","success":"true"})")
            << what;
    }
    EXPECT_EQ(sim->calls().size(), 0u);

    Params longest = Request();
    longest["appname"] = std::string(512, 'a');
    EXPECT_EQ(Run(longest)["pluginRetCode"].asString(), "0");
    EXPECT_EQ(OnlyCall()["app"].asString(), std::string(512, 'a'));
}

TEST_F(Otp, TokenComesFromTheTextElseFromTheStore) {
    // The length is given because the bytes begin with a zero, at which a plain C string would
    // end.
    const std::string filed("\x00\x01stored\xff", 9);
    FileToken("mytoken", filed);
    struct {
        const char *what;
        // An unset optional means that the key is not sent, which is not the same as a key sent
        // with empty text; the second and third rows show that both lead to the file.
        std::optional<std::string> text;
        std::optional<std::string> file;
        std::string engineGets;
    } cases[] = {
        {"text wins over file", "dG9rZW4=", "mytoken", "token"},
        {"empty text uses file", "", "mytoken", filed},
        {"no text uses file", std::nullopt, "mytoken", filed},
        {"text without file", "dG9rZW4=", std::nullopt, "token"},
        // Characters outside the alphabet are skipped.
        {"text with stray characters", "dG9r!!ZW4=", std::nullopt, "token"},
    };
    for (const auto &c : cases) {
        sim->reset();
        Params p = Request();
        p.erase("b64tokendata");
        if (c.text)
            p["b64tokendata"] = *c.text;
        if (c.file)
            p["enctokenfilename"] = *c.file;
        EXPECT_EQ(Run(p)["pluginRetCode"].asString(), "0") << c.what;
        Json::Value call = OnlyCall();
        EXPECT_EQ(call["token_len"].asUInt(), c.engineGets.size()) << c.what;
        EXPECT_EQ(call["token"].asString(), Hex(c.engineGets)) << c.what;
    }
}

// A file without bytes counts as a token of length 0 and goes to the engine, whereas empty token
// text counts as no text and lets the file decide.
TEST_F(Otp, EmptyTokenFileIsAnEmptyToken) {
    FileToken("empty", "");
    Params p = Request();
    p.erase("b64tokendata");
    p["enctokenfilename"] = "empty";
    EXPECT_EQ(Run(p)["pluginRetCode"].asString(), "0");
    EXPECT_EQ(OnlyCall()["token_len"].asUInt(), 0u);
}

TEST_F(Otp, TokenThatCannotBeLoadedAnswers13WithoutEngineCall) {
    FileToken("real", "secret");
    // "example.org/bound" is refused although the file exists, and plain "bound" shows that
    // subdirectories are not searched for a name.
    CreateDirectories(TokenDir() + "/example.org");
    WriteFile(TokenDir() + "/example.org/bound", "secret");
    WriteFile(dir / "keystead/outside", "secret");
    // The first entry sends no file name, the second an empty one; both answer like a name that is
    // not there.
    for (const std::optional<std::string> &file : std::vector<std::optional<std::string>>{
             std::nullopt, std::string(), std::string("absent"), std::string("../outside"),
             std::string("example.org/bound"), std::string("bound"), std::string(".."),
             std::string("a:b"), std::string("a\\\\b")}) {
        Params p = Request();
        p.erase("b64tokendata");
        if (file)
            p["enctokenfilename"] = *file;
        EXPECT_EQ(host->Data("15", Body(p)).body,
                  R"({"fnRetCode":"10","pluginRetCode":"13","success":"true"})")
            << (file ? *file : "(absent)");
    }
    EXPECT_EQ(sim->calls().size(), 0u);
}

TEST_F(Otp, VendorDataLengthIsTakenModulo65536) {
    // The wrap applies to the Base64 characters, not to the decoded bytes. Of 65540 characters
    // 65540 - 65536 = 4 remain, "QUJD", which is "ABC"; of 65536 none remain. 65535 characters are
    // 16383 groups of four and three more: 16383 * 3 + 2 = 49151 bytes. Each 'A' stands for six
    // zero bits, hence the zero bytes after "ABC".
    struct {
        const char *what;
        std::string text;
        unsigned length;
        std::string bytes;
    } cases[] = {
        {"empty", "", 0, ""},
        {"exactly 65536", std::string(65536, 'A'), 0, ""},
        {"65540 reads its first 4", "QUJD" + std::string(65536, 'A'), 3, "ABC"},
        {"65535 read whole", "QUJD" + std::string(65531, 'A'), 49151,
         "ABC" + std::string(49148, '\0')},
    };
    for (const auto &c : cases) {
        sim->reset();
        Params p = Request();
        p["b64vendordata"] = c.text;
        EXPECT_EQ(Run(p)["pluginRetCode"].asString(), "0") << c.what;
        Json::Value call = OnlyCall();
        EXPECT_EQ(call["vendor_len"].asUInt(), c.length) << c.what;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing texts of up to 98302 hex
        // digits.
        EXPECT_TRUE(call["vendor"].asString() == Hex(c.bytes)) << c.what;
        // With nothing to hand over, the engine gets a null pointer rather than the address of an
        // empty buffer.
        EXPECT_EQ(call["vendor_null"].asBool(), c.length == 0) << c.what;
    }
}

TEST_F(Otp, NumbersAreReadAsStrtolAndCapacitiesAsTheirLow16Bits) {
    // The handle is clamped to a signed 32-bit number and then passed as unsigned: 3000000000
    // becomes 2147483647, and -3000000000 becomes -2147483648, which reads as 2147483648.
    // Capacities keep their low 16 bits: 70000 - 65536 = 4464, 65536 gives 0 and -1 gives 65535. A
    // leading space or plus sign is accepted, trailing letters are ignored, and text without
    // digits is 0.
    struct {
        const char *sess, *otp, *token;
        uint32_t engineSess;
        unsigned otpCap, tokenCap;
    } cases[] = {
        {"3000000000", "70000", "65536", 2147483647u, 4464, 0},
        {"-1", "-1", "65535", 4294967295u, 65535, 65535},
        {"abc", " 12x", "+16", 0, 12, 16},
        {"-3000000000", "0", "0", 2147483648u, 0, 0},
    };
    for (const auto &c : cases) {
        sim->reset();
        // A fixed result keeps fnRetCode the same for each row, so that the rows differ in the
        // arguments alone.
        sim->script("TPX_GetOTP", R"({"rc":5})");
        Params p = Request();
        p["sessionhandle"] = c.sess;
        p["expotplen"] = c.otp;
        p["expenctokenlen"] = c.token;
        EXPECT_EQ(Run(p)["fnRetCode"].asString(), "5");
        Json::Value call = OnlyCall();
        EXPECT_EQ(call["sess"].asUInt(), c.engineSess) << c.sess;
        EXPECT_EQ(call["otp_cap"].asUInt(), c.otpCap) << c.otp;
        // A capacity of 0 goes with a null buffer, for the password as for the renewed token
        // below.
        EXPECT_EQ(call["otp_null"].asBool(), c.otpCap == 0) << c.otp;
        EXPECT_EQ(call["token_cap"].asUInt(), c.tokenCap) << c.token;
        EXPECT_EQ(call["new_token_null"].asBool(), c.tokenCap == 0) << c.token;
    }
}

TEST_F(Otp, TooSmallBuffersReportBothNeededLengths) {
    const std::string token = SealedToken("small");
    Params p = Request();
    p["b64tokendata"] = Base64(token);
    // No room for the password. The engine's result 11 then brings both needed lengths in place of
    // the data, so one round is enough to learn the two sizes.
    p["expotplen"] = "0";
    // The engine needs 6 password bytes and a renewed token as long as the one given.
    EXPECT_EQ(host->Data("15", Body(p)).body,
              R"({"fnRetCode":"11","pluginRetCode":"0","requiredEncTokenDataLen":")" +
                  std::to_string(token.size()) + R"(","requiredOTPDataLen":"6","success":"true"})");

    // Repeating with the capacities the engine asked for succeeds.
    p["expotplen"] = "6";
    p["expenctokenlen"] = std::to_string(token.size());
    Json::Value r = Run(p);
    EXPECT_EQ(r["fnRetCode"].asString(), "0");
    EXPECT_TRUE(r.isMember("b64Data"));

    // The needs are reported whatever the buffers, even as written into them.
    sim->script("TPX_GetOTP", R"({"rc":11,"out":"3132","len":65535,"len2":300})");
    EXPECT_EQ(host->Data("15", Body(Request())).body,
              R"({"fnRetCode":"11","pluginRetCode":"0","requiredEncTokenDataLen":"300",)"
              R"("requiredOTPDataLen":"65535","success":"true"})");
}

TEST_F(Otp, AnswerCarriesOnlyWhatTheEngineGave) {
    // A part appears when the result is 0 and its length is not. With -1 both parts are withheld
    // although the engine filled them in. In the last row the claimed lengths 60000 and 9 are cut
    // to the capacities 6 and 2, so "123456" and the bytes ab cd come back.
    struct {
        const char *what;
        const char *tokenCap;
        const char *script;
        const char *body;
    } cases[] = {
        {"password only", "16", R"({"rc":0,"out":"3132","len2":0})",
         R"({"b64Data":"MTI=","fnRetCode":"0","pluginRetCode":"0","success":"true"})"},
        {"renewed token only", "16", R"({"rc":0,"len":0,"out2":"ab"})",
         R"({"b64EncToken":"qw==","fnRetCode":"0","pluginRetCode":"0","success":"true"})"},
        {"nothing", "16", R"({"rc":0,"len":0,"len2":0})",
         R"({"fnRetCode":"0","pluginRetCode":"0","success":"true"})"},
        {"failure", "16", R"({"rc":-1,"out":"3132","out2":"ab"})",
         R"({"fnRetCode":"4.29497e+09","pluginRetCode":"0","success":"true"})"},
        // An engine that claims more than it was offered is not read past the buffers.
        {"overlong claims", "2",
         R"({"rc":0,"out":"313233343536","len":60000,"out2":"abcd","len2":9})",
         R"({"b64Data":"MTIzNDU2","b64EncToken":"q80=","fnRetCode":"0",)"
         R"("pluginRetCode":"0","success":"true"})"},
    };
    for (const auto &c : cases) {
        sim->reset();
        sim->script("TPX_GetOTP", c.script);
        Params p = Request();
        p["expenctokenlen"] = c.tokenCap;
        EXPECT_EQ(host->Data("15", Body(p)).body, c.body) << c.what;
    }
}

// The request's own "pagedomain" has no influence on what the engine gets; the tests with Origin
// headers further down show what does separate the stores.
TEST_F(Otp, PageDomainChangesNothing) {
    Params p = Request();
    Run(p);
    Json::Value without = OnlyCall();
    for (const char *domain : {"", "example.org", "../x"}) {
        sim->reset();
        p["pagedomain"] = domain;
        Run(p);
        Json::Value with = OnlyCall();
        // "rc" is the engine's result and not an argument, so it is taken out of both sides;
        // removing it again in later rounds changes nothing.
        without.removeMember("rc");
        with.removeMember("rc");
        EXPECT_EQ(with.toStyledString(), without.toStyledString()) << domain;
    }
}

TEST_F(Otp, TokenFiledByProvisioningIsFoundByName) {
    std::string token = SealedToken("provisioned");
    // An empty token would make the comparison below hold without proving anything.
    ASSERT_FALSE(token.empty());

    Params p = Request();
    p.erase("b64tokendata");
    p["enctokenfilename"] = "provisioned";
    EXPECT_EQ(Run(p)["pluginRetCode"].asString(), "0");
    EXPECT_EQ(OnlyCall()["token"].asString(), Hex(token));
}

TEST_F(Otp, EachOriginGetsCodesOnlyFromItsOwnTokens) {
    const std::string a = "Origin: https://a.example\r\n";
    const std::string b = "Origin: http://127.0.0.1:8080\r\nx-jwstoken: abc\r\n";
    // The same name "t" is filed three times with three different seeds, so a mix-up between the
    // stores would show as a different token at the engine.
    const std::string tokenA = SealedToken("t", a, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    const std::string tokenB = SealedToken("t", b, "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP");
    const std::string local = SealedToken("t", "", "MFRGGZDFMZTWQ2LKMFRGGZDFMZTWQ2LK");
    const std::string onlyA = SealedToken("only-a", a);
    ASSERT_FALSE(tokenA.empty());
    ASSERT_NE(tokenA, tokenB);

    Params p = Request();
    p.erase("b64tokendata");
    p["expenctokenlen"] = "1024";
    // p is captured by reference, so the file name set in here stays set after the call; the loop
    // further down sets its own.
    auto codeFor = [&](const std::string &name, const std::string &headers,
                       const std::string &token) {
        sim->reset();
        p["enctokenfilename"] = name;
        Json::Value answer = host->Data("15", Body(p), headers).json();
        EXPECT_EQ(answer["pluginRetCode"].asString(), "0") << headers;
        EXPECT_EQ(answer["fnRetCode"].asString(), "0") << headers;
        // This check tells the origins apart; the returned codes are merely checked for being
        // present.
        EXPECT_EQ(OnlyCall()["token"].asString(), Hex(token)) << headers;
        return answer["b64Data"].asString();
    };
    // Each code comes from the token the engine got: the one that origin filed.
    EXPECT_FALSE(codeFor("t", a, tokenA).empty());
    EXPECT_FALSE(codeFor("t", b, tokenB).empty());
    EXPECT_FALSE(codeFor("t", "", local).empty());
    EXPECT_FALSE(codeFor("only-a", a, onlyA).empty());

    // Nobody else finds a name that only one origin filed, nor any name at all.
    for (const std::string &other :
         {b, std::string(), std::string("Origin: https://c.example\r\n")}) {
        // A file of this name exists in the first origin's store, so the refusal means that the
        // others are not given it, not even a request without an Origin.
        sim->reset();
        p["enctokenfilename"] = "only-a";
        EXPECT_EQ(host->Data("15", Body(p), other).body,
                  R"({"fnRetCode":"10","pluginRetCode":"13","success":"true"})")
            << other;
        EXPECT_EQ(sim->calls().size(), 0u) << other;
    }
}

TEST_F(Otp, OriginThatNamesNoDirectoryLoadsNothing) {
    // This token is there for requests without an Origin header, so falling back to that store
    // would succeed. An Origin that is empty, ".." or far too long has to end in a refusal
    // instead; an empty header is not the same as an absent one.
    FileToken("t", "local token");
    Params p = Request();
    p.erase("b64tokendata");
    p["enctokenfilename"] = "t";
    for (const std::string &origin : {std::string(), "http://" + std::string(1000, 'a'),
                                      std::string(".."), "https://" + std::string(128, 'a')}) {
        // Only the start of the origin goes into the failure message, since one of them has more
        // than 1000 characters.
        EXPECT_EQ(host->Data("15", Body(p), "Origin: " + origin + "\r\n").body,
                  R"({"fnRetCode":"10","pluginRetCode":"13","success":"true"})")
            << origin.substr(0, 20);
    }
    EXPECT_EQ(sim->calls().size(), 0u);
}

class OtpLog : public Otp {
protected:
    void Configure(Json::Value &settings) const override { settings["OvkPluginLogLevel"] = 1; }
};

TEST_F(OtpLog, PasswordAndTokensNeverReachTheLog) {
    const std::string filed = "filed-token-bytes";
    FileToken("named", filed);
    // The hex texts are the password "987654" and the renewed token "RENEWED-TOKEN", both easy to
    // search for in the log.
    sim->script("TPX_GetOTP",
                R"({"rc":0,"out":"393837363534","out2":"52454e455745442d544f4b454e"})");
    StderrCapture capture;
    Params p = Request();
    // One run takes the token from the request text and the other from the store, so that both
    // paths are covered by the one capture.
    Json::Value given = Run(p);
    p.erase("b64tokendata");
    p["enctokenfilename"] = "named";
    Json::Value named = Run(p);
    std::string log = capture.text();
    // These two show that the secrets really passed through the plugin; without that, their
    // absence from the log would prove nothing.
    ASSERT_EQ(given["b64Data"].asString(), Base64("987654"));
    ASSERT_EQ(named["b64EncToken"].asString(), Base64("RENEWED-TOKEN"));
    // The operation's own lines must be present, since an empty log would pass the search for
    // secrets as well.
    EXPECT_NE(log.find("[TpxReq] TpxGetOTP"), std::string::npos) << log;
    EXPECT_NE(log.find("[pTPX] GetOTP:0, 0\n"), std::string::npos) << log;
    // Besides the raw text, the list holds the Base64 forms seen in requests and answers, and the
    // filed token in hex.
    for (const std::string &secret :
         {std::string("987654"), Base64("987654"), std::string("RENEWED-TOKEN"),
          Base64("RENEWED-TOKEN"), std::string("dG9rZW4="), filed, Hex(filed)}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    }
}

} // namespace
} // namespace ovk::test
