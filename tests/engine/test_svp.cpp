// Secure message relay: delivering a message to the engine (API 7) and fetching one
// from it (API 8), and the removal of JSON line-feed escapes from a delivered text.
#include "engine/svp_text.h"

#include "engine_op_test.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace ovk::test {
namespace {

TEST(StripEscapedNewlines, RemovesOnlyBackslashN) {
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"AQID", "AQID"},
        {"AQ\\nID", "AQID"},
        {"\\n\\n\\n", ""},
        {"AQID\\n", "AQID"},
        // A backslash before anything else, or standing last, stays.
        {"A\\tB\\", "A\\tB\\"},
        {"\\\\n", "\\"},
        {"\\N", "\\N"},
        // Real line feeds and a lone "n" are left to the decoder.
        {"AQ\nID", "AQ\nID"},
        {"n\\", "n\\"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ovk::StripEscapedNewlines(c.in), c.out) << c.in;
}

std::string ProcessBody(const std::string &b64data, const std::string &session = "5",
                        const std::string &app = "app") {
    return Body({{"appname", app}, {"sessionhandle", session}, {"b64data", b64data}});
}

std::string GetBody(const std::string &capacity, const std::string &session = "5") {
    return Body({{"appname", "app"}, {"sessionhandle", session}, {"expdatalen", capacity}});
}

// The engine's answer to a message for a session it never opened (session 5 of
// applet "app" and the like, which the plug-in saw started by a scripted start): the
// relay still carries it there.
constexpr const char *kNoSuchSession = "3";

class Svp : public EngineOpTest {
protected:
    // Session handle opened by the caller without Origin, the engine's records then
    // cleared (scripts included).
    void Open(uint32_t handle) {
        OpenSession(handle);
        ForgetCalls();
    }
};

TEST_F(Svp, ProcessHandsTheMessageToTheEngine) {
    Open(2147483647);
    EXPECT_EQ(host->Data("7", ProcessBody("AQIDBAU=", "3000000000")).body,
              Answer(kNoSuchSession, "0"));
    Json::Value calls = OperationCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["fn"].asString(), "TPX_ProcessSVPMessage");
    EXPECT_EQ(calls[0]["app"].asString(), "app");
    EXPECT_EQ(calls[0]["sess"].asUInt(), 2147483647u);
    EXPECT_EQ(calls[0]["len"].asUInt(), 5u);
    EXPECT_EQ(calls[0]["data"].asString(), "0102030405");
}

TEST_F(Svp, ProcessDecodesTheCleanedText) {
    struct {
        std::string text;
        unsigned len;
        const char *data;
    } cases[] = {
        // Line-feed escapes, as a page's JSON carries a broken Base64 text.
        {"AQID\\nBAU=", 5, "0102030405"},
        {"AQ\\nID\\nBA\\nU=\\n", 5, "0102030405"},
        // Without the removal the "n" would be read as data.
        {"\\nAQID", 3, "010203"},
        {"", 0, ""},
        {"!!!!", 0, ""},
        // The 16-bit length is taken of the cleaned text.
        {"AQID" + std::string(65536, 'A'), 3, "010203"},
        {"AQID\\n" + std::string(65536, 'A'), 3, "010203"},
    };
    Open(5);
    for (const auto &c : cases) {
        sim->reset();
        EXPECT_EQ(host->Data("7", ProcessBody(c.text)).body, Answer(kNoSuchSession, "0"))
            << c.text.size();
        Json::Value calls = sim->callsTo("TPX_ProcessSVPMessage");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["len"].asUInt(), c.len) << c.text.substr(0, 16);
        EXPECT_EQ(calls[0]["data"].asString(), c.data) << c.text.substr(0, 16);
    }
}

TEST_F(Svp, ProcessReportsAnyEngineResultAlone) {
    Open(5);
    sim->script("TPX_ProcessSVPMessage", R"({"rc":11,"len":99})");
    EXPECT_EQ(host->Data("7", ProcessBody("AQ==")).body, Answer("11", "0"));
    sim->script("TPX_ProcessSVPMessage", R"({"rc":-1})");
    EXPECT_EQ(host->Data("7", ProcessBody("AQ==")).body, Answer("4.29497e+09", "0"));
}

TEST_F(Svp, GetReturnsTheEngineMessage) {
    Open(12);
    sim->script("TPX_GetSVPMessage", R"({"rc":0,"out":"0a0b0c"})");
    EXPECT_EQ(host->Data("8", GetBody("16", "12abc")).body,
              R"({"b64Data":"CgsM","fnRetCode":"0","pluginRetCode":"0","success":"true"})");
    Json::Value calls = OperationCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["fn"].asString(), "TPX_GetSVPMessage");
    EXPECT_EQ(calls[0]["app"].asString(), "app");
    EXPECT_EQ(calls[0]["sess"].asUInt(), 12u);
    EXPECT_EQ(calls[0]["io"].asUInt(), 16u);
    EXPECT_FALSE(calls[0]["buf_null"].asBool());
}

TEST_F(Svp, GetCapacityIsTheLow16Bits) {
    struct {
        const char *capacity;
        unsigned told;
    } cases[] = {{"0", 0}, {"65536", 0}, {"70000", 4464}, {"65535", 65535}, {"-1", 65535}};
    for (const auto &c : cases) {
        sim->reset();
        // The engine's first message of a session it opened is some hundred bytes:
        // no room hears 11 with the need.
        std::string session =
            host->Data("2", Body({{"appname", "app"}})).json()["sessionHandle"].asString();
        PluginResponse r = host->Data("8", GetBody(c.capacity, session));
        Json::Value calls = sim->callsTo("TPX_GetSVPMessage");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["io"].asUInt(), c.told) << c.capacity;
        if (c.told == 0) {
            EXPECT_EQ(r.json()["fnRetCode"].asString(), "11") << c.capacity;
            EXPECT_GT(std::stoul(r.json()["requiredDataLen"].asString()), 16u) << c.capacity;
            EXPECT_FALSE(r.json().isMember("b64Data")) << c.capacity;
        } else {
            EXPECT_EQ(r.json()["fnRetCode"].asString(), "0") << c.capacity;
            EXPECT_FALSE(r.json()["b64Data"].asString().empty()) << c.capacity;
        }
    }
}

TEST_F(Svp, GetWithAnEmptyOrFailedAnswerWritesNoMessage) {
    Open(5);
    sim->script("TPX_GetSVPMessage", R"({"rc":0,"len":0})");
    EXPECT_EQ(host->Data("8", GetBody("16")).body, Answer("0", "0"));
    sim->script("TPX_GetSVPMessage", R"({"rc":7,"out":"01"})");
    EXPECT_EQ(host->Data("8", GetBody("16")).body, Answer("7", "0"));
}

TEST_F(Svp, MissingOrBadParametersCallNothing) {
    Open(5);
    const std::string longName(513, 'a');
    struct {
        const char *api;
        std::string body;
    } cases[] = {
        {"7", ""},
        {"7", "{}"},
        {"7", Body({{"sessionhandle", "5"}, {"b64data", "AQ=="}})},
        {"7", Body({{"appname", "app"}, {"b64data", "AQ=="}})},
        {"7", Body({{"appname", "app"}, {"sessionhandle", "5"}})},
        {"7", ProcessBody("AQ==", "5", longName)},
        // The request key is spelt with a lower-case "d".
        {"7", Body({{"appname", "app"}, {"sessionhandle", "5"}, {"b64Data", "AQ=="}})},
        {"8", ""},
        {"8", Body({{"sessionhandle", "5"}, {"expdatalen", "16"}})},
        {"8", Body({{"appname", "app"}, {"expdatalen", "16"}})},
        {"8", Body({{"appname", "app"}, {"sessionhandle", "5"}})},
        {"8", Body({{"appname", longName}, {"sessionhandle", "5"}, {"expdatalen", "16"}})},
    };
    for (const auto &c : cases)
        EXPECT_EQ(host->Data(c.api, c.body).body, Answer("13", "12")) << c.api << " " << c.body;
    EXPECT_EQ(OperationCalls().size(), 0u);
    // Exactly 512 characters are accepted.
    EXPECT_EQ(host->Data("7", ProcessBody("AQ==", "5", std::string(512, 'a'))).body,
              Answer(kNoSuchSession, "0"));
}

class SvpLog : public Svp {
protected:
    void Configure(Json::Value &settings) const override { settings["OvkPluginLogLevel"] = 1; }
};

TEST_F(SvpLog, FinalLinesCarryTheLabels) {
    Open(5);
    StderrCapture capture;
    host->Data("7", ProcessBody("AQ=="));
    host->Data("8", GetBody("0"));
    EXPECT_NE(capture.text().find("[pTPX] ProcessSVP:0, 3\n"), std::string::npos);
    EXPECT_NE(capture.text().find("[pTPX] GetSVP:0, 3\n"), std::string::npos);
}

// Generation 3: messages are applet data of type 600 on the applet's instance.
class Svp3 : public Svp {
protected:
    uint32_t Generation() const override { return kGeneration3; }
};

TEST_F(Svp3, ProcessSendsDataType600ToTheInstance) {
    sim->script("TPX3_StartInstance", R"({"rc":0,"inst":77})");
    OpenSession(5);
    // A data type in the request does not count.
    std::string body = Body({{"appname", "app"},
                             {"sessionhandle", "5"},
                             {"datatype", "521"},
                             {"b64data", "AQID\\nBA=="}});
    EXPECT_EQ(host->Data("7", body).body, Answer(kNoSuchSession, "0"));
    Json::Value sends = sim->callsTo("TPX3_SendData");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0]["inst"].asUInt(), 77u);
    EXPECT_EQ(sends[0]["sess"].asUInt(), 5u);
    EXPECT_EQ(sends[0]["type"].asUInt(), 600u);
    EXPECT_EQ(sends[0]["len"].asUInt(), 4u);
    EXPECT_EQ(sends[0]["data"].asString(), "01020304");
    EXPECT_EQ(sim->callsTo("TPX_ProcessSVPMessage").size(), 0u);
}

TEST_F(Svp3, GetReceivesDataType600FromTheInstance) {
    sim->script("TPX3_StartInstance", R"({"rc":0,"inst":77})");
    sim->script("TPX3_ReceiveData", R"({"rc":0,"out":"0a0b0c"})");
    OpenSession(5);
    EXPECT_EQ(host->Data("8", GetBody("70000")).json()["b64Data"].asString(), "CgsM");
    host->Data("7", ProcessBody("AQ=="));
    Json::Value receives = sim->callsTo("TPX3_ReceiveData");
    ASSERT_EQ(receives.size(), 1u);
    EXPECT_EQ(receives[0]["inst"].asUInt(), 77u);
    EXPECT_EQ(receives[0]["type"].asUInt(), 600u);
    EXPECT_EQ(receives[0]["io"].asUInt(), 4464u);
    EXPECT_EQ(sim->callsTo("TPX_GetSVPMessage").size(), 0u);
    // Both operations share the one instance of the applet.
    EXPECT_EQ(sim->callsTo("TPX3_StartInstance").size(), 1u);
}

TEST_F(Svp3, GetTooSmallReportsTheNeed) {
    OpenSession(5);
    sim->script("TPX3_ReceiveData", R"({"rc":11,"len":2000})");
    EXPECT_EQ(
        host->Data("8", GetBody("16")).body,
        R"({"fnRetCode":"11","pluginRetCode":"0","requiredDataLen":"2000","success":"true"})");
}

// A generation-3 engine that lacks the instance entry points: nothing is called.
class SvpNoTpx3 : public SvpLog {
protected:
    std::string Variant() const override { return "no_tpx3"; }
    uint32_t Generation() const override { return kGeneration3; }
};

TEST_F(SvpNoTpx3, BothOperationsAnswer11) {
    StderrCapture capture;
    EXPECT_EQ(host->Data("7", ProcessBody("AQ==")).body, Answer("10", "11"));
    EXPECT_EQ(host->Data("8", GetBody("16")).body, Answer("10", "11"));
    EXPECT_EQ(OperationCalls().size(), 0u);
    std::string log = capture.text();
    EXPECT_NE(log.find("[TpxReq] Load failed - goto EXIT_TPXProcessSVPMessage;\n"),
              std::string::npos);
    EXPECT_NE(log.find("[TpxReq] Load failed - m_procAddrTPX3ReceiveData\n"), std::string::npos);
}

class SvpNoTpx3Gen2 : public SvpNoTpx3 {
protected:
    uint32_t Generation() const override { return kGeneration2; }
};

TEST_F(SvpNoTpx3Gen2, NameBasedEntryPointsServe) {
    Open(5);
    EXPECT_EQ(host->Data("7", ProcessBody("AQ==")).body, Answer(kNoSuchSession, "0"));
    EXPECT_EQ(host->Data("8", GetBody("16")).json()["pluginRetCode"].asString(), "0");
    EXPECT_EQ(sim->callsTo("TPX_ProcessSVPMessage").size(), 1u);
    EXPECT_EQ(sim->callsTo("TPX_GetSVPMessage").size(), 1u);
}

} // namespace
} // namespace ovk::test
