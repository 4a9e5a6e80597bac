// Data exchange with an applet: send (API 5), receive (API 6) and send with the
// answer collected in the same call (API 9), through the built library against the
// simulated engine.
#include "engine_op_test.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace ovk::test {
namespace {

// API 5 and API 9 take the same four members, so both use this body. The text goes in as given,
// which lets a test send broken Base64 or a number with stray characters.
std::string SendBody(const std::string &b64data, const std::string &type = "7",
                     const std::string &session = "5", const std::string &app = "app") {
    return Body(
        {{"appname", app}, {"sessionhandle", session}, {"datatype", type}, {"b64data", b64data}});
}

// The session is fixed at 5, the default of SendBody too, so both kinds of request address the
// session that AnotherCallersLiveSessionIsRefused opens.
std::string ReceiveBody(const std::string &capacity, const std::string &type = "7") {
    return Body(
        {{"appname", "app"}, {"sessionhandle", "5"}, {"datatype", type}, {"expdatalen", capacity}});
}

class DataExchange : public EngineOpTest {};

// The eight characters AQIDBAU= are five bytes, and the engine must be given the decoded length,
// 5, and not the length of the text.
TEST_F(DataExchange, SendDataHandsTheDecodedBytesToTheNamedApplet) {
    EXPECT_EQ(host->Data("5", SendBody("AQIDBAU=", "521")).body, Answer("0", "0"));
    Json::Value calls = OperationCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["fn"].asString(), "TPX_SendData");
    EXPECT_EQ(calls[0]["app"].asString(), "app");
    EXPECT_EQ(calls[0]["sess"].asUInt(), 5u);
    EXPECT_EQ(calls[0]["type"].asUInt(), 521u);
    EXPECT_EQ(calls[0]["len"].asUInt(), 5u);
    EXPECT_EQ(calls[0]["data"].asString(), "0102030405");
    EXPECT_FALSE(calls[0]["data_null"].asBool());
}

// The text length is cut to 16 bits before decoding: 65540 - 65536 = 4 leaves "AQID", which is
// three bytes, and 65536 leaves 0. An empty result is no error, and the engine is still called
// with length 0.
TEST_F(DataExchange, OnlyTheFirst16BitsOfTheTextLengthAreDecoded) {
    struct {
        std::string text;
        unsigned len;
        const char *data;
    } cases[] = {
        // 65 540 characters read as their first 4.
        {"AQID" + std::string(65536, 'A'), 3, "010203"},
        {std::string(65536, 'A'), 0, ""},
        {"", 0, ""},
        // Characters outside the alphabet are skipped, not refused.
        {"!!!!", 0, ""},
        {"AQ==", 1, "01"},
    };
    for (const auto &c : cases) {
        // Clearing the records lets each round expect exactly one call.
        sim->reset();
        EXPECT_EQ(host->Data("5", SendBody(c.text)).body, Answer("0", "0")) << c.text.size();
        Json::Value calls = sim->callsTo("TPX_SendData");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["len"].asUInt(), c.len) << c.text.size();
        EXPECT_EQ(calls[0]["data"].asString(), c.data) << c.text.size();
    }
}

// Reading skips leading blanks, takes a sign and stops at the first character that is no digit;
// text without digits gives 0. Too large a number is held at 2147483647, while -1 is kept and then
// seen as 4294967295 in the 32-bit session and as 65535 in the 16-bit type. 66057 - 65536 = 521.
TEST_F(DataExchange, NumbersAreReadByTheStrtolRules) {
    struct {
        const char *session;
        const char *type;
        unsigned engineSession;
        unsigned engineType;
    } cases[] = {
        {"3000000000", "7", 2147483647u, 7},
        {"12abc", " 8", 12, 8},
        {"-1", "-1", 4294967295u, 65535},
        {"abc", "", 0, 0},
        // The engine gets the low 16 bits of the data type.
        {"+9", "66057", 9, 521},
    };
    for (const auto &c : cases) {
        sim->reset();
        EXPECT_EQ(host->Data("5", SendBody("AQ==", c.type, c.session)).body, Answer("0", "0"));
        Json::Value calls = sim->callsTo("TPX_SendData");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["sess"].asUInt(), c.engineSession) << c.session;
        EXPECT_EQ(calls[0]["type"].asUInt(), c.engineType) << c.type;
    }
}

// Plug-in code 0 means that the request got as far as the engine, whose own result is in
// fnRetCode. That result is treated as unsigned and written with six significant digits, so -1,
// which is 4294967295, and 1234567 both appear in exponent form.
TEST_F(DataExchange, EngineResultsAreReportedWithPluginCodeZero) {
    struct {
        const char *entry;
        const char *api;
        std::string body;
    } ops[] = {{"TPX_SendData", "5", SendBody("AQ==")},
               {"TPX_ReceiveData", "6", ReceiveBody("16")},
               {"TPX_SendAndReceiveData", "9", SendBody("AQ==")}};
    for (const auto &op : ops) {
        sim->script(op.entry, R"({"rc":-1})");
        EXPECT_EQ(host->Data(op.api, op.body).body, Answer("4.29497e+09", "0")) << op.entry;
        sim->script(op.entry, R"({"rc":1234567})");
        EXPECT_EQ(host->Data(op.api, op.body).body, Answer("1.23457e+06", "0")) << op.entry;
    }
}

// Each operation is sent bodies that lack a required key or hold a name of 513 characters, and the
// codes are the same for all of them. The API 9 case with type 521 and no b64data matters because
// that type accepts an empty text: the key must still be there.
TEST_F(DataExchange, MissingOrBadParametersCallNothing) {
    const std::string longName(513, 'a');
    struct {
        const char *api;
        std::string body;
    } cases[] = {
        {"5", ""},
        {"5", "{}"},
        {"5", Body({{"sessionhandle", "5"}, {"datatype", "7"}, {"b64data", "AQ=="}})},
        {"5", Body({{"appname", "app"}, {"datatype", "7"}, {"b64data", "AQ=="}})},
        {"5", Body({{"appname", "app"}, {"sessionhandle", "5"}, {"b64data", "AQ=="}})},
        {"5", Body({{"appname", "app"}, {"sessionhandle", "5"}, {"datatype", "7"}})},
        {"5", SendBody("AQ==", "7", "5", longName)},
        // Keys are matched exactly.
        {"5",
         Body(
             {{"appName", "app"}, {"sessionhandle", "5"}, {"datatype", "7"}, {"b64data", "AQ=="}})},
        {"6", ""},
        {"6", Body({{"appname", "app"}, {"sessionhandle", "5"}, {"datatype", "7"}})},
        {"6", Body({{"appname", "app"}, {"sessionhandle", "5"}, {"expdatalen", "16"}})},
        {"6", Body({{"appname", longName},
                    {"sessionhandle", "5"},
                    {"datatype", "7"},
                    {"expdatalen", "16"}})},
        {"9", ""},
        {"9", Body({{"appname", "app"}, {"datatype", "7"}, {"b64data", ""}})},
        {"9", Body({{"appname", "app"}, {"sessionhandle", "5"}, {"datatype", "521"}})},
        {"9", SendBody("", "521", "5", longName)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(host->Data(c.api, c.body).body, Answer("13", "12")) << c.api << " " << c.body;
    }
    // One count after the loop covers every case, as nothing clears the records in between.
    EXPECT_EQ(OperationCalls().size(), 0u);
}

// This is the longest name allowed, one character below the refused longName above, and it must
// arrive uncut.
TEST_F(DataExchange, AppletNameOfExactly512CharactersIsAccepted) {
    const std::string name(512, 'a');
    EXPECT_EQ(host->Data("5", SendBody("AQ==", "7", "5", name)).body, Answer("0", "0"));
    Json::Value calls = sim->callsTo("TPX_SendData");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["app"].asString(), name);
}

// The capacity of 16 is what the engine is told; the count it reports back, 5, decides how many
// bytes are encoded.
TEST_F(DataExchange, ReceiveDataReturnsTheBytesTheEngineWrote) {
    sim->script("TPX_ReceiveData", R"({"rc":0,"out":"0102030405"})");
    EXPECT_EQ(host->Data("6", ReceiveBody("16", "300")).body,
              R"({"b64Data":"AQIDBAU=","fnRetCode":"0","pluginRetCode":"0","success":"true"})");
    Json::Value calls = OperationCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["fn"].asString(), "TPX_ReceiveData");
    EXPECT_EQ(calls[0]["app"].asString(), "app");
    EXPECT_EQ(calls[0]["sess"].asUInt(), 5u);
    EXPECT_EQ(calls[0]["type"].asUInt(), 300u);
    EXPECT_EQ(calls[0]["io"].asUInt(), 16u);
    EXPECT_FALSE(calls[0]["buf_null"].asBool());
}

TEST_F(DataExchange, ReceivedTextIsOneLineOfBase64) {
    // 100 bytes encode to more than one libb64 line.
    std::string hex;
    for (int i = 0; i < 100; ++i)
        hex += "ff";
    sim->script("TPX_ReceiveData", "{\"rc\":0,\"out\":\"" + hex + "\"}");
    std::string text = host->Data("6", ReceiveBody("100")).json()["b64Data"].asString();
    // 100 bytes are 33 groups of three and one byte over, so 34 groups of four characters, 136 in
    // all.
    EXPECT_EQ(text.size(), 136u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The last eight characters are one full group of ff bytes, "////", and the single byte left
    // over, "/w==".
    EXPECT_EQ(text.substr(128), "/////w==");
}

// The engine is told only the low 16 bits of the capacity, so 70000 becomes 4464 and 65536 becomes
// 0, while the buffer keeps the full size. Zero is no error: the engine is called all the same.
TEST_F(DataExchange, ReceiveCapacityIsOfferedWholeButToldInSixteenBits) {
    struct {
        const char *capacity;
        unsigned told;
    } cases[] = {{"70000", 4464}, {"65536", 0}, {"0", 0}, {"65535", 65535}, {"12abc", 12}};
    for (const auto &c : cases) {
        sim->reset();
        host->Data("6", ReceiveBody(c.capacity));
        Json::Value calls = sim->callsTo("TPX_ReceiveData");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["io"].asUInt(), c.told) << c.capacity;
    }
    // The buffer behind the 4 464 bytes told is the whole 70 000: a count the engine
    // reports beyond what it was told is still read from the plug-in's own buffer.
    sim->script("TPX_ReceiveData", R"({"rc":0,"out":"01","len":65535})");
    // 65535 bytes are 21845 groups of three, each four characters long: 87380. A count held to the
    // 4464 bytes told would give a far shorter text.
    EXPECT_EQ(host->Data("6", ReceiveBody("70000")).json()["b64Data"].asString().size(), 87380u);
}

// The engine claims 100 bytes for a buffer of 4, and the answer holds the four that exist.
TEST_F(DataExchange, ReceivedCountIsBoundedByTheBuffer) {
    // An engine that reports more than the buffer holds makes the plug-in read no
    // further than the buffer's end.
    sim->script("TPX_ReceiveData", R"({"rc":0,"out":"01020304","len":100})");
    EXPECT_EQ(host->Data("6", ReceiveBody("4")).json()["b64Data"].asString(), "AQIDBA==");
}

// Only result 11 turns the length into requiredDataLen. A success of length 0 leaves b64Data out
// instead of sending it empty.
TEST_F(DataExchange, TooSmallOrEmptyAnswersCarryNoData) {
    struct {
        const char *script;
        const char *body;
    } cases[] = {
        {R"({"rc":11,"len":300})",
         R"({"fnRetCode":"11","pluginRetCode":"0","requiredDataLen":"300","success":"true"})"},
        {R"({"rc":0,"len":0})", R"({"fnRetCode":"0","pluginRetCode":"0","success":"true"})"},
        // Another failure writes nothing more, whatever the engine left in the length.
        {R"({"rc":5,"out":"0102"})", R"({"fnRetCode":"5","pluginRetCode":"0","success":"true"})"},
    };
    for (const auto &c : cases) {
        sim->script("TPX_ReceiveData", c.script);
        EXPECT_EQ(host->Data("6", ReceiveBody("16")).body, c.body) << c.script;
    }
}

// 1073741840 is 2^30 + 16, so its low 16 bits tell the engine 16 bytes, enough for the two it
// writes. Filling the buffer would raise the peak by about a gigabyte, twice the 512 MiB allowed
// below.
TEST_F(DataExchange, HugeReceiveCapacityIsNotTouched) {
    // A buffer of a gigabyte and 16 bytes is allocated but left unfilled, so the
    // resident size hardly moves.
    uint64_t before = PeakResidentBytes();
    sim->script("TPX_ReceiveData", R"({"rc":0,"out":"0102"})");
    EXPECT_EQ(host->Data("6", ReceiveBody("1073741840")).json()["b64Data"].asString(), "AQI=");
    EXPECT_LT(PeakResidentBytes() - before, 512ull << 20);
}

TEST_F(DataExchange, CapacityThatCannotBeHadAnswers14) {
#ifdef _WIN32
    GTEST_SKIP() << "no address-space limit to lower on Windows";
#endif
    // "-1" reads as 4 294 967 295 bytes.
    PluginResponse r;
    {
        AddressSpaceLimit limit;
        ASSERT_TRUE(limit.active());
        r = host->Data("6", ReceiveBody("-1"));
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Answer("10", "14"));
    EXPECT_EQ(OperationCalls().size(), 0u);
    // The plug-in goes on serving.
    EXPECT_EQ(host->Data("5", SendBody("AQ==")).body, Answer("0", "0"));
}

// The engine gets a null buffer with a length of 0, but a real place to write the length to. That
// is how it can ask for 40 bytes, which the caller sees as requiredDataLen.
TEST_F(DataExchange, SendAndReceiveOffersNoReceiveBuffer) {
    sim->script("TPX_SendAndReceiveData", R"({"rc":11,"len":40})");
    EXPECT_EQ(host->Data("9", SendBody("AQID", "300")).body,
              R"({"fnRetCode":"11","pluginRetCode":"0","requiredDataLen":"40","success":"true"})");
    Json::Value calls = OperationCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["fn"].asString(), "TPX_SendAndReceiveData");
    EXPECT_EQ(calls[0]["app"].asString(), "app");
    EXPECT_EQ(calls[0]["sess"].asUInt(), 5u);
    EXPECT_EQ(calls[0]["type"].asUInt(), 300u);
    EXPECT_EQ(calls[0]["len"].asUInt(), 3u);
    EXPECT_EQ(calls[0]["data"].asString(), "010203");
    EXPECT_EQ(calls[0]["io"].asUInt(), 0u);
    EXPECT_FALSE(calls[0]["io_null"].asBool());
    EXPECT_TRUE(calls[0]["buf_null"].asBool());
}

// Types 521, 522, 523 and 525 replace an empty send by a single zero byte; the neighbours 520 and
// 524 do not. Empty is judged after decoding, so "!!" counts as empty while "AQ==" is sent as it
// is. The type is compared as a number, so " 521x" matches.
TEST_F(DataExchange, EmptySendOfSomeDataTypesCarriesOneZeroByte) {
    struct {
        const char *type;
        const char *text;
        unsigned len;
        const char *data;
    } cases[] = {
        // The number sent decides, not the 16 bits the engine is given: "66057" and
        // "-65015" reach it as type 521 but are not 521.
        {"521", "", 1, "00"},     {"522", "", 1, "00"},   {"523", "", 1, "00"},
        {"525", "", 1, "00"},     {"524", "", 0, ""},     {"520", "", 0, ""},
        {"521", "AQ==", 1, "01"}, {"521", "!!", 1, "00"}, {" 521x", "", 1, "00"},
        {"66057", "", 0, ""},     {"-65015", "", 0, ""},
    };
    for (const auto &c : cases) {
        sim->reset();
        // The reset also drops the script, and an unscripted engine answers this call with 11, as
        // the log test below shows, so success has to be scripted in each round.
        sim->script("TPX_SendAndReceiveData", R"({"rc":0})");
        EXPECT_EQ(host->Data("9", SendBody(c.text, c.type)).body, Answer("0", "0")) << c.type;
        Json::Value calls = sim->callsTo("TPX_SendAndReceiveData");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["len"].asUInt(), c.len) << c.type << " " << c.text;
        EXPECT_EQ(calls[0]["data"].asString(), c.data) << c.type << " " << c.text;
    }
    // The plain send has no such rule.
    host->Data("5", SendBody("", "521"));
    Json::Value sends = sim->callsTo("TPX_SendData");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0]["len"].asUInt(), 0u);
}

// The engine reports success and two bytes, but with a null buffer there is nothing to encode, so
// the answer must come without b64Data and without an attempt to read them.
TEST_F(DataExchange, SendAndReceiveSuccessWithALengthBringsNoData) {
    // No buffer was offered, so there are no bytes to return.
    sim->script("TPX_SendAndReceiveData", R"({"rc":0,"out":"0102","len":2})");
    EXPECT_EQ(host->Data("9", SendBody("AQ==")).body, Answer("0", "0"));
}

// A live provisioning session is its caller's: no other caller reaches it through data
// exchange, while handles that are no session of another caller (0, card taps, the
// caller's own) pass as before.
TEST_F(DataExchange, AnotherCallersLiveSessionIsRefused) {
    const std::string bank = "Origin: https://bank.example\r\n";
    OpenSession(5, bank);
    // Opening the session calls the engine too. Those calls are dropped so that the count of 0
    // below speaks for the refused requests alone, while the plug-in still knows who owns session
    // 5.
    ForgetCalls();
    struct {
        const char *api;
        std::string body;
    } requests[] = {{"5", SendBody("AQ==", "600")},
                    {"6", ReceiveBody("16", "600")},
                    {"9", SendBody("AQ==", "600")}};
    // Both a different origin and a request with no Origin header count as another caller. The
    // refusal uses the same codes as a bad parameter.
    for (const char *caller : {"Origin: https://evil.example\r\n", ""}) {
        for (const auto &r : requests)
            EXPECT_EQ(host->Data(r.api, r.body, caller).body, Answer("13", "12"))
                << r.api << " " << caller;
    }
    EXPECT_EQ(OperationCalls().size(), 0u) << "the engine saw none of them";

    // The owner's request reaches the engine (whatever the engine makes of it).
    EXPECT_EQ(host->Data("5", SendBody("AQ==", "600"), bank).json()["pluginRetCode"], "0");
    // This request and the next have no Origin header, like one of the refused callers, yet they
    // pass because handles 0 and 6 belong to nobody's live session.
    EXPECT_EQ(host->Data("5", SendBody("AQ==", "7", "0")).body, Answer("0", "0"));
    EXPECT_EQ(host->Data("5", SendBody("AQ==", "7", "6")).body, Answer("0", "0"));
    // The owner's request and the two with free handles make three.
    EXPECT_EQ(OperationCalls().size(), 3u);
}

class DataExchangeLog : public DataExchange {
protected:
    void Configure(Json::Value &settings) const override { settings["OvkPluginLogLevel"] = 1; }
};

// The log line puts the plug-in code first and the engine's result second, the reverse of Answer:
// a refused request, Answer("13", "12"), is logged as "12, 13". API 9 logs 11 because the
// unscripted engine asks for a buffer that was not offered.
TEST_F(DataExchangeLog, FinalLinesCarryTheLabels) {
    struct {
        const char *api;
        std::string body;
        const char *line;
    } cases[] = {{"5", SendBody("AQ=="), "[pTPX] SendData:0, 0\n"},
                 {"6", ReceiveBody("16"), "[pTPX] RecvData:0, 0\n"},
                 {"9", SendBody("AQ=="), "[pTPX] SendAndRecvData3:0, 11\n"},
                 {"5", "{}", "[pTPX] SendData:12, 13\n"}};
    for (const auto &c : cases) {
        // A new capture for each round keeps a line of an earlier request from satisfying this
        // round's check.
        StderrCapture capture;
        host->Data(c.api, c.body);
        EXPECT_NE(capture.text().find(c.line), std::string::npos) << capture.text();
    }
}

// Generation 3: the send goes to the applet's instance, the other two stay on the
// name-based entry points.
class DataExchange3 : public DataExchange {
protected:
    uint32_t Generation() const override { return kGeneration3; }
};

// The first send starts the instance for "app" and the second, though of another data type, reuses
// it, since the applet name alone selects the instance. Both sends must carry the id from the
// script.
TEST_F(DataExchange3, SendDataGoesToTheAppletInstance) {
    sim->script("TPX3_StartInstance", R"({"rc":0,"inst":4000000})");
    EXPECT_EQ(host->Data("5", SendBody("AQID", "521")).body, Answer("0", "0"));
    EXPECT_EQ(host->Data("5", SendBody("BAU=", "522")).body, Answer("0", "0"));
    Json::Value starts = sim->callsTo("TPX3_StartInstance");
    ASSERT_EQ(starts.size(), 1u) << "the instance is started once and kept";
    EXPECT_EQ(starts[0]["app"].asString(), "app");
    EXPECT_EQ(starts[0]["a"].asUInt(), 0u);
    EXPECT_EQ(starts[0]["b"].asUInt(), 0u);
    Json::Value sends = sim->callsTo("TPX3_SendData");
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0]["inst"].asUInt(), 4000000u);
    EXPECT_EQ(sends[0]["sess"].asUInt(), 5u);
    EXPECT_EQ(sends[0]["type"].asUInt(), 521u);
    EXPECT_EQ(sends[0]["data"].asString(), "010203");
    EXPECT_EQ(sends[1]["inst"].asUInt(), 4000000u);
    EXPECT_EQ(sends[1]["data"].asString(), "0405");
    // On generation 3 the name-based send must not be used as well, or the data would reach the
    // applet twice.
    EXPECT_EQ(sim->callsTo("TPX_SendData").size(), 0u);
}

// A failed start does not stop the send: it goes out with instance 0, and the answer reports the
// result of the send and not the 5 of the start.
TEST_F(DataExchange3, InstanceThatCannotBeStartedIsPassedOnAsZero) {
    sim->script("TPX3_StartInstance", R"({"rc":5})");
    EXPECT_EQ(host->Data("5", SendBody("AQ==")).body, Answer("0", "0"));
    Json::Value sends = sim->callsTo("TPX3_SendData");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0]["inst"].asUInt(), 0u);
}

// Neither operation needs an instance, so none may be started on their account.
TEST_F(DataExchange3, ReceiveAndSendAndReceiveStayNameBased) {
    host->Data("6", ReceiveBody("16"));
    host->Data("9", SendBody("AQ=="));
    EXPECT_EQ(sim->callsTo("TPX_ReceiveData").size(), 1u);
    EXPECT_EQ(sim->callsTo("TPX_SendAndReceiveData").size(), 1u);
    EXPECT_EQ(sim->callsTo("TPX3_ReceiveData").size(), 0u);
    EXPECT_EQ(sim->callsTo("TPX3_SendAndReceiveData").size(), 0u);
    EXPECT_EQ(sim->callsTo("TPX3_StartInstance").size(), 0u);
}

// A generation-3 engine without its instance entry points.
class DataExchangeNoTpx3 : public EngineOpTest {
protected:
    std::string Variant() const override { return "no_tpx3"; }
    uint32_t Generation() const override { return kGeneration3; }
};

// The plug-in does not fall back to the name-based send when a generation-3 engine lacks the
// instance calls; it answers 11 and leaves the engine alone.
TEST_F(DataExchangeNoTpx3, SendDataAnswers11AndCallsNothing) {
    EXPECT_EQ(host->Data("5", SendBody("AQ==")).body, Answer("10", "11"));
    EXPECT_EQ(OperationCalls().size(), 0u);
}

// The engine build is the same as above and only the reported generation differs, which shows that
// the missing entry points matter on generation 3 alone.
class DataExchangeNoTpx3Gen2 : public DataExchangeNoTpx3 {
protected:
    uint32_t Generation() const override { return kGeneration2; }
};

TEST_F(DataExchangeNoTpx3Gen2, SendDataUsesTheNameBasedEntryPoint) {
    EXPECT_EQ(host->Data("5", SendBody("AQ==")).body, Answer("0", "0"));
    EXPECT_EQ(sim->callsTo("TPX_SendData").size(), 1u);
}

class DataExchangeOnlySendReceiveMissing : public EngineOpTest {
protected:
    std::string Variant() const override { return "no_send_receive"; }
};

// A missing entry point gives code 11 when the operation that needs it is requested; the engine
// itself still loads, or SetUp would not get this far.
TEST_F(DataExchangeOnlySendReceiveMissing, SendAndReceiveAnswers11) {
    EXPECT_EQ(host->Data("9", SendBody("AQ==")).body, Answer("10", "11"));
    EXPECT_EQ(OperationCalls().size(), 0u);
}

} // namespace
} // namespace ovk::test
