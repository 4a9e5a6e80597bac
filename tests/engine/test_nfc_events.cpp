// NFC card events through the built library: registration (API 21) and its
// initialisation command, deregistration (API 22), and the engine callback's checks,
// log lines and forwarded texts, with events from the simulated engine's own thread.
#include "plugin_fixture.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovk::test {
namespace {

constexpr const char *kApp = "a7c20f94b31e4d58816f2e09cd47b3a2";
constexpr const char *kOtherApp = "C41A0B7E93D24F58A6E1B3C07D952F1A";
constexpr uint64_t kConnection = 31;
// What the output puts after a record that has no line feed: one on Linux, where records
// go to standard error as lines; nothing under the debugger, which shows each as it came.
#ifdef _WIN32
const std::string kRecordEnd;
#else
const std::string kRecordEnd = "\n";
#endif

// The name is pasted in without JSON escaping, so control bytes and backslashes go into the
// request body as they stand. The test of escaped log lines depends on this.
std::string AppBody(const std::string &app) {
    return "{\"appname\":\"" + app + "\"}";
}

// Whole response bodies are compared, so the order of the keys counts. "success" stays "true" even
// when the two codes report a refusal, as in Answer("13", "12").
std::string Answer(const char *fnRetCode, const char *pluginRetCode) {
    return std::string("{\"fnRetCode\":\"") + fnRetCode + "\",\"pluginRetCode\":\"" +
           pluginRetCode + "\",\"success\":\"true\"}";
}

// The form of the answer once the initialisation has given a session id. The keys are in
// alphabetical order, which puts the id between the two codes.
std::string AnswerWithSession(const char *fnRetCode, const char *sessionId) {
    return std::string("{\"fnRetCode\":\"") + fnRetCode + "\",\"nfcSessionId\":\"" + sessionId +
           "\",\"pluginRetCode\":\"0\",\"success\":\"true\"}";
}

// A WAMP EVENT message (type 36): subscription id, publication id, empty details, then the event
// text and the Base64 of the block as arguments. The end-to-end test names the same subscription
// id in its UNSUBSCRIBE.
std::string Event(const char *eventText, const char *dataText) {
    return std::string("[36,7814135367,1,{},[\"") + eventText + "\",\"" + dataText + "\"]]";
}

// Takes each test to the point where one WAMP connection is open and subscribed to "nfc". No
// applet is registered yet, so a test has to send API 21 before an emitted event can be published.
// An event then runs from sim through the plugin's callback to host, where it is read back as a
// WAMP text.
class NfcEvents : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        LoadEngine();
        sim->reset(); // only the operations' own engine calls are of interest
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on without
        // an open connection.
        ASSERT_TRUE(host->WampInitialize(kConnection));
        host->WampReceive(kConnection, R"([32,1,{},"nfc"])");
        // Drops whatever the subscription itself caused to be sent, so that later checks see event
        // texts alone.
        host->clearWampSent();
    }

    // The texts published for one event block emitted for app.
    std::vector<std::string> Published(const std::vector<uint8_t> &block,
                                       const std::string &app = kApp) {
        host->clearWampSent();
        // The result of emitEvent is not looked at here. An empty list can therefore mean that the
        // callback dropped the event or that the engine had no callback for the name; tests that
        // must tell the two apart call emitEvent themselves.
        sim->emitEvent(app, block, true);
        std::vector<std::string> texts;
        for (const WampSent &s : host->wampSent())
            texts.push_back(s.text);
        return texts;
    }
};

TEST_F(NfcEvents, EnableRegistersTheCallbackAndSendsTheInitialisationCommand) {
    // The four answer bytes 00 00 01 02 are read as 1 * 256 + 2 = 258, the session id expected in
    // the answer.
    sim->script("TPX_SendAndReceiveData", R"({"out":"00000102"})");
    EXPECT_EQ(host->Data("21", AppBody(kApp)).body, AnswerWithSession("0", "258"));

    Json::Value calls = sim->calls();
    // The indices below fix the order: registration first, then the initialisation command.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["fn"].asString(), "TPX_RegisterEventCb");
    EXPECT_EQ(calls[0]["app"].asString(), kApp);
    EXPECT_FALSE(calls[0]["callback_null"].asBool());
    EXPECT_EQ(calls[1]["fn"].asString(), "TPX_SendAndReceiveData");
    EXPECT_EQ(calls[1]["app"].asString(), kApp);
    EXPECT_EQ(calls[1]["sess"].asUInt(), 0u);
    EXPECT_EQ(calls[1]["type"].asUInt(), 520u);
    EXPECT_EQ(calls[1]["len"].asUInt(), 5u);
    // The ten hex digits are the five bytes counted by len above.
    EXPECT_EQ(calls[1]["data"].asString(), "0300002710");
    // Room for four answer bytes, the width the session id is read from.
    EXPECT_EQ(calls[1]["io"].asUInt(), 4u);
    EXPECT_FALSE(calls[1]["buf_null"].asBool());
}

TEST_F(NfcEvents, SessionIdIsReadMostSignificantByteFirstAndWrittenInAllDigits) {
    // The id is unsigned: b2d05e00 gives 3000000000, which would be negative as a signed 32-bit
    // number. It is written in full, whereas an engine result of that size comes out as
    // 4.29497e+09. In the last row the bytes 00 01 are followed by two zero bytes, which gives
    // 0x00010000 = 65536.
    const struct {
        const char *out;
        const char *id;
    } cases[] = {{"00000102", "258"},
                 {"b2d05e00", "3000000000"},
                 {"ffffffff", "4294967295"},
                 {"00000000", "0"},
                 {"0001", "65536"}}; // a short answer leaves the rest of the buffer zero
    for (const auto &c : cases) {
        sim->script("TPX_SendAndReceiveData", std::string(R"({"out":")") + c.out + "\"}");
        EXPECT_EQ(host->Data("21", AppBody(kApp)).body, AnswerWithSession("0", c.id)) << c.out;
    }
}

// fnRetCode carries the registration's result as an unsigned number, so -1 becomes 4294967295 and
// is written with six significant digits as 4.29497e+09. The initialisation's own code 7 appears
// nowhere in the answer; the absent nfcSessionId is the sign of that failure.
TEST_F(NfcEvents, EngineResultsOfRegistrationAndInitialisation) {
    const struct {
        const char *registerScript;
        const char *initScript;
        std::string answer;
    } cases[] = {
        // A failed initialisation gives no session id; the registration result stays.
        {R"({"rc":0})", R"({"rc":7})", Answer("0", "0")},
        {R"({"rc":-1})", R"({"rc":7})", Answer("4.29497e+09", "0")},
        // A failed registration is not turned into success by the initialisation.
        {R"({"rc":5})", R"({"out":"00000009"})", AnswerWithSession("5", "9")},
    };
    for (const auto &c : cases) {
        // Clears the calls recorded for the row before, so that the count of one below holds for
        // each row.
        sim->reset();
        sim->script("TPX_RegisterEventCb", c.registerScript);
        sim->script("TPX_SendAndReceiveData", c.initScript);
        EXPECT_EQ(host->Data("21", AppBody(kApp)).body, c.answer) << c.registerScript;
        // The initialisation is sent whatever the registration gave.
        EXPECT_EQ(sim->callsTo("TPX_SendAndReceiveData").size(), 1u) << c.registerScript;
    }
}

TEST_F(NfcEvents, MissingOrOversizedAppNameIsRefusedBeforeTheEngine) {
    // Registers a good name first, so that the refusals below have something they could overwrite.
    ASSERT_EQ(host->Data("21", AppBody(kApp)).json()["pluginRetCode"].asString(), "0");
    const Json::Value::ArrayIndex callsBefore = sim->calls().size();

    // No body, an object without keys and an object with an unrelated key are treated alike: each
    // lacks "appname".
    for (const char *body : {"", "{}", R"({"app":"x"})"}) {
        EXPECT_EQ(host->Data("21", body).body, Answer("13", "12")) << body;
        EXPECT_EQ(host->Data("22", body).body, Answer("13", "12")) << body;
    }
    // A name that does not fit the registered-name buffer is refused; deregistration
    // stores no name, so it takes any length.
    for (std::size_t length : {512, 600, 70000})
        EXPECT_EQ(host->Data("21", AppBody(std::string(length, 'n'))).body, Answer("13", "12"))
            << length;
    // Equal counts show that each refusal came before any call to the engine.
    EXPECT_EQ(sim->calls().size(), callsBefore);
    // The name registered before is still the one events are checked against.
    EXPECT_EQ(Published({0, 1, 0, 0, 1, 0, 0}),
              std::vector<std::string>{Event("nfcevent:1", "AAEAAAEAAA==")});

    // 511 characters still fit.
    std::string longest(511, 'n');
    // The limit lies between 511 and 512 characters, as in a 512-byte buffer that keeps one byte
    // for the closing zero.
    EXPECT_EQ(host->Data("21", AppBody(longest)).json()["pluginRetCode"].asString(), "0");
    Json::Value registrations = sim->callsTo("TPX_RegisterEventCb");
    // Looks at the last registration because the one for kApp is recorded before it.
    EXPECT_EQ(registrations[registrations.size() - 1]["app"].asString(), longest);
    // The event passes the callback's name comparison, so the stored copy of the long name is
    // complete too.
    EXPECT_EQ(Published({0, 1, 0, 0, 1, 0, 0}, longest).size(), 1u);
}

// Two records are involved: the name the plugin keeps and the callback the engine keeps. API 22
// clears the first whatever the engine answers; the simulated engine drops the second when the
// deregistration succeeds.
TEST_F(NfcEvents, DisableUnregistersTheGivenNameAndForgetsTheRegisteredOne) {
    ASSERT_EQ(host->Data("21", AppBody(kApp)).json()["pluginRetCode"].asString(), "0");
    // A failing deregistration still forgets the name; the engine keeps calling back,
    // and the callback drops what it sends.
    sim->script("TPX_UnregisterEventCb", R"({"rc":3})");
    // The engine is handed the name from this request, not the registered one. Its result 3 comes
    // back as fnRetCode, while pluginRetCode stays 0.
    EXPECT_EQ(host->Data("22", AppBody(kOtherApp)).body, Answer("3", "0"));
    Json::Value calls = sim->callsTo("TPX_UnregisterEventCb");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["app"].asString(), kOtherApp);

    host->clearWampSent();
    // True means that the engine still had a callback for kApp and ran it, so the silence checked
    // next is the plugin's doing.
    EXPECT_TRUE(sim->emitEvent(kApp, {0, 1, 0, 0, 1, 0, 0}, true));
    EXPECT_TRUE(host->wampSent().empty());

    sim->script("TPX_UnregisterEventCb", R"({"rc":0})");
    EXPECT_EQ(host->Data("22", AppBody(kApp)).body, Answer("0", "0"));
    // Deregistration keeps no name, so any length is handed on whole.
    EXPECT_EQ(host->Data("22", AppBody(std::string(600, 'n'))).body, Answer("0", "0"));
    calls = sim->callsTo("TPX_UnregisterEventCb");
    // Three deregistrations are recorded by now; the newest is the last.
    EXPECT_EQ(calls[calls.size() - 1]["app"].asString(), std::string(600, 'n'));
}

TEST_F(NfcEvents, EndToEndCardEventReachesTheSubscriber) {
    ASSERT_EQ(host->Data("21", AppBody(kApp)).json()["pluginRetCode"].asString(), "0");
    std::vector<uint8_t> block = {0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00};
    EXPECT_EQ(Published(block), std::vector<std::string>{Event("nfcevent:1", "AAEAAAEAAA==")});
    // Published clears before it emits and not afterwards, so the message is still there to be
    // read.
    ASSERT_EQ(host->wampSent()[0].connection, kConnection);

    // Not after UNSUBSCRIBE, nor after GOODBYE, nor after API 22.
    host->WampReceive(kConnection, "[34,2,7814135367]");
    // The applet is still registered at this point; what is gone is the subscriber.
    EXPECT_TRUE(Published(block).empty());
    // Subscribes anew, so that the GOODBYE that follows has a subscription to end.
    host->WampReceive(kConnection, R"([32,3,{},"nfc"])");
    host->WampReceive(kConnection, R"([6,{},"wamp.close.normal"])");
    EXPECT_TRUE(Published(block).empty());
    // A SUBSCRIBE on the same connection is enough to receive events again; API 21 is not
    // repeated, because a GOODBYE leaves the registration alone.
    host->WampReceive(kConnection, R"([32,4,{},"nfc"])");
    EXPECT_EQ(Published(block).size(), 1u);
    EXPECT_EQ(host->Data("22", AppBody(kApp)).body, Answer("0", "0"));
    host->clearWampSent();
    EXPECT_FALSE(sim->emitEvent(kApp, block, true)); // the engine forgot the callback
    EXPECT_TRUE(host->wampSent().empty());
}

// The plugin checks events against one name at a time, so a second API 21 overwrites the first
// without an API 22 in between.
TEST_F(NfcEvents, SecondEnableReplacesTheName) {
    ASSERT_EQ(host->Data("21", AppBody(kApp)).json()["pluginRetCode"].asString(), "0");
    ASSERT_EQ(host->Data("21", AppBody(kOtherApp)).json()["pluginRetCode"].asString(), "0");
    // The engine still calls back for the first applet; only the latest name passes.
    EXPECT_TRUE(Published({0, 1, 0, 0, 1, 0, 0}, kApp).empty());
    EXPECT_EQ(Published({0, 1, 0, 0, 2, 0, 0}, kOtherApp).size(), 1u);
}

// Adds the plugin's log to what is checked. SetUp registers kApp before the test body opens a
// capture, so the lines of that registration are not in the captured text.
class NfcEventLog : public NfcEvents {
protected:
    void Configure(Json::Value &settings) const override { settings["OvkPluginLogLevel"] = 1; }

    void SetUp() override {
        NfcEvents::SetUp();
        ASSERT_EQ(host->Data("21", AppBody(kApp)).json()["pluginRetCode"].asString(), "0");
    }
};

struct EventCase {
    const char *name;
    // Byte 0 is not checked (the first row has 0xAA there), byte 1 must be 1 and byte 2 must be 0.
    // Bytes 3 and 4 are the event code and bytes 5 and 6 its argument, both with the high byte
    // first: 0x12, 0x34 is event 4660, and 0x01, 0x03 is argument 259.
    std::vector<uint8_t> block;
    std::vector<std::string> logs; // in order, each after the one before
    std::string published;         // empty: nothing is published
};

TEST_F(NfcEventLog, EveryEventIsCheckedLoggedAndForwarded) {
    const std::string tail = "NFCEventCBFunc: invoking OVKPLUG wamp callback \n";
    const EventCase cases[] = {
        {"card detected",
         {0xAA, 1, 0, 0, 1, 0, 0},
         {"NFCEventCBFunc Enter \n", "NFCEventCBFunc : card detect event is called\n", tail,
          "nfcevent:1", "NFC Event callback - LEave"},
         Event("nfcevent:1", "qgEAAAEAAA==")},
        {"card processed",
         {0, 1, 0, 0, 2, 0, 0},
         {"NFCEventCBFunc: card process event has been called\n", "nfcevent:2"},
         Event("nfcevent:2", "AAEAAAIAAA==")},
        {"card timeout",
         {0, 1, 0, 0, 3, 0, 0},
         {"NFCEventCBFunc: card timeout event has been called\n", "nfcevent:3"},
         Event("nfcevent:3", "AAEAAAMAAA==")},
        {"in progress",
         {0, 1, 0, 0, 4, 0x1A, 0x05},
         {"NFCEventCBFunc: card operation in progress - 1A 05\n", "nfcevent:4"},
         Event("nfcevent:4", "AAEAAAQaBQ==")},
        {"card error 259",
         {0, 1, 0, 0, 100, 0x01, 0x03},
         {"NFCEventCBFunc: card error detected event has been called\n",
          "NFCEventCBFunc: error event with ret 259, CardData read upon completion of card "
          "processing is found to be invalid\n",
          "nfcevent:100"},
         Event("nfcevent:100", "AAEAAGQBAw==")},
        {"card error 257",
         {0, 1, 0, 0, 100, 0x01, 0x01},
         {"NFCEventCBFunc: error event with ret 257, CardInfo/Data is too big to fit into "
          "internal buffer\n"},
         Event("nfcevent:100", "AAEAAGQBAQ==")},
        {"card error 258",
         {0, 1, 0, 0, 100, 0x01, 0x02},
         {"NFCEventCBFunc: error event with ret 258, CardInfo data read upon detection is found "
          "to be invalid\n"},
         Event("nfcevent:100", "AAEAAGQBAg==")},
        {"card error 260",
         {0, 1, 0, 0, 100, 0x01, 0x04},
         {"NFCEventCBFunc: error event with ret 260, Card operation failed due to loss of NFC "
          "radio ownership by applet\n"},
         Event("nfcevent:100", "AAEAAGQBBA==")},
        {"loader error",
         {0, 1, 0, 0, 100, 0x00, 0xFF},
         {"NFCEventCBFunc: ZOR error event returned" + kRecordEnd + "["},
         Event("nfcevent:100", "AAEAAGQA/w==")},
        {"error 256",
         {0, 1, 0, 0, 100, 0x01, 0x00},
         {"NFCEventCBFunc: error event with ret 256, Error unknonw\n"},
         Event("nfcevent:100", "AAEAAGQBAA==")},
        {"error 261",
         {0, 1, 0, 0, 100, 0x01, 0x05},
         {"NFCEventCBFunc: error event with ret 261, Error unknonw\n"},
         Event("nfcevent:100", "AAEAAGQBBQ==")},
        {"error 65535",
         {0, 1, 0, 0, 100, 0xFF, 0xFF},
         {"NFCEventCBFunc: error event with ret 65535, Error unknonw\n"},
         Event("nfcevent:100", "AAEAAGT//w==")},
        {"unknown code",
         {0, 1, 0, 0x12, 0x34, 0, 0},
         {"NFCEventCBFunc: unknown event has been called\n", "nfcevent:4660"},
         Event("nfcevent:4660", "AAEAEjQAAA==")},
        {"largest code",
         {0, 1, 0, 0xFF, 0xFF},
         {"NFCEventCBFunc: unknown event has been called\n", "nfcevent:65535"},
         Event("nfcevent:65535", "AAEA//8=")},
        // A block that ends before the argument: the missing bytes read as zero.
        {"in progress without argument",
         {0, 1, 0, 0, 4},
         {"NFCEventCBFunc: card operation in progress - 00 00\n"},
         Event("nfcevent:4", "AAEAAAQ=")},
        {"wrong class",
         {0, 2, 0, 0, 1, 0, 0},
         {"NFCEventCBFunc Enter \n", "NFCEventCBFunc - NFC event called by the wrong event type\n"},
         ""},
        {"wrong applet",
         {0, 1, 1, 0, 1, 0, 0},
         {"NFCEventCBFunc - NFC event called by the wrong applet\n"},
         ""},
        {"too short for its code",
         {0, 1, 0, 0},
         {"NFCEventCBFunc - NFC event data too short (4 bytes)\n"},
         ""},
        {"empty block", {}, {"NFCEventCBFunc - NFC event data too short (0 bytes)\n"}, ""},
    };
    for (const EventCase &c : cases) {
        host->clearWampSent();
        StderrCapture capture;
        ASSERT_TRUE(sim->emitEvent(kApp, c.block, true)) << c.name;
        std::string log = capture.text();
        std::size_t at = 0;
        for (const std::string &line : c.logs) {
            std::size_t found = log.find("[TpxReq] " + line, at);
            EXPECT_NE(found, std::string::npos) << c.name << ": " << line << "\n" << log;
            if (found != std::string::npos)
                at = found;
        }
        std::vector<WampSent> sent = host->wampSent();
        if (c.published.empty()) {
            EXPECT_TRUE(sent.empty()) << c.name;
            EXPECT_EQ(log.find("invoking OVKPLUG wamp callback"), std::string::npos) << c.name;
        } else {
            ASSERT_EQ(sent.size(), 1u) << c.name;
            EXPECT_EQ(sent[0].text, c.published) << c.name;
        }
    }
}

TEST_F(NfcEventLog, LongEventDataTravelsAsOneBase64Line) {
    // From index 5 on each byte equals its index, so a lost or swapped byte would change the text.
    // The 100 bytes make 33 full groups and one byte left over: 34 * 4 = 136 characters ending in
    // "==", long enough for an encoder that wraps at 64 or 76 characters to insert a break.
    std::vector<uint8_t> block = {0, 1, 0, 0, 1};
    for (int i = 5; i < 100; ++i)
        block.push_back(static_cast<uint8_t>(i));
    std::vector<std::string> published = Published(block);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0],
              Event("nfcevent:1",
                    "AAEAAAEFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v"
                    "MDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiYw=="));
}

TEST_F(NfcEventLog, RegistrationLogsItsStepsAndNoResultLine) {
    sim->script("TPX_SendAndReceiveData", R"({"out":"b2d05e00"})");
    StderrCapture capture;
    host->Data("21", AppBody(kApp));
    std::string log = capture.text();
    std::string tid = "[" + std::to_string(CurrentThreadId()) + "] ";
    std::size_t at = 0;
    for (const std::string &line :
         {tid + "[TpxReq] TpxEnableNFCEvents", tid + "[pTPX] RegisterCallback\n",
          tid + "[TpxReq] NFC events registering for Appname " + kApp,
          tid + "[TpxReq] OVKPLUG - NFC init successful \n",
          tid + "[TpxReq] OVKPLUG - NFC sessionId -1294967296\n"}) {
        std::size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }
    EXPECT_EQ(log.find("[pTPX] ", at), std::string::npos) << log;

    // Deregistration writes no line of its own beyond the dispatcher's.
    StderrCapture quiet;
    host->Data("22", AppBody(kApp));
    std::string disable = quiet.text();
    EXPECT_NE(disable.find("[TpxReq] TpxEnableNFCEvents"), std::string::npos) << disable;
    EXPECT_EQ(disable.find("[pTPX] "), std::string::npos) << disable;
}

TEST_F(NfcEventLog, EventsForAnotherNameAreDroppedWithTheMismatchLine) {
    // Takes the place of the kApp registered in SetUp, while the engine goes on calling back for
    // kApp.
    ASSERT_EQ(host->Data("21", AppBody(kOtherApp)).json()["pluginRetCode"].asString(), "0");
    StderrCapture capture;
    host->clearWampSent();
    ASSERT_TRUE(sim->emitEvent(kApp, {0, 1, 0, 0, 1, 0, 0}, true));
    EXPECT_NE(capture.text().find(std::string("[TpxReq] NFCEventCBFunc - AppName mismatche "
                                              "registered ") +
                                  kOtherApp + ", incoming " + kApp),
              std::string::npos)
        << capture.text();
    EXPECT_TRUE(host->wampSent().empty());

    // After API 22 nothing is registered, so the engine's callback finds no name.
    sim->script("TPX_UnregisterEventCb", R"({"rc":1})");
    // Result 1 leaves the engine's callback in place, so the emission below still reaches the
    // plugin. The forgotten name is logged as empty text, hence "registered , incoming".
    host->Data("22", AppBody(kOtherApp));
    StderrCapture after;
    ASSERT_TRUE(sim->emitEvent(kOtherApp, {0, 1, 0, 0, 1, 0, 0}, true));
    EXPECT_NE(
        after.text().find(std::string("AppName mismatche registered , incoming ") + kOtherApp),
        std::string::npos)
        << after.text();
    EXPECT_TRUE(host->wampSent().empty());
}

TEST_F(NfcEventLog, ControlBytesInAppNamesAreWrittenEscapedOnOneLine) {
    // Line feeds and ESC from a page, or from the engine, would otherwise start forged
    // lines and reach the terminal as control codes.
    const std::string forged = "evil\n[1] [TpxReq] forged\\line\x1b[2J";
    const std::string escaped = "evil\\x0a[1] [TpxReq] forged\\x5cline\\x1b[2J";
    const std::string nextLine =
        kRecordEnd + "[" + std::to_string(CurrentThreadId()) + "] [TpxReq] ";
    const std::string incoming = "x\ny\x1b";
    ASSERT_EQ(host->Data("21", AppBody(incoming)).json()["pluginRetCode"].asString(), "0");
    StderrCapture capture;
    ASSERT_EQ(host->Data("21", AppBody(forged)).json()["pluginRetCode"].asString(), "0");
    // The engine still calls the first name's callback, which is no longer registered.
    ASSERT_TRUE(sim->emitEvent(incoming, {0, 1, 0, 0, 1, 0, 0}, true));
    const std::string log = capture.text();
    EXPECT_NE(log.find("[TpxReq] NFC events registering for Appname " + escaped + nextLine),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("AppName mismatche registered " + escaped + ", incoming x\\x0ay\\x1b"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("\x1b"), std::string::npos) << log;
    EXPECT_EQ(log.find("\n[1] [TpxReq] forged"), std::string::npos) << log;
}

TEST_F(NfcEventLog, BlockWithoutAddressIsDropped) {
    StderrCapture capture;
    // A length of 7 would pass the length check, so the drop is due to the missing address alone.
    ASSERT_TRUE(sim->emitEvent(kApp, nullptr, 7, true));
    EXPECT_NE(capture.text().find("[TpxReq] NFCEventCBFunc - NFCpData IS NULL"), std::string::npos)
        << capture.text();
    EXPECT_TRUE(host->wampSent().empty());
}

// Without Initialize there is no event callback, so the forward stays empty.
class NfcEventsWithoutForward : public PluginTest {
protected:
    bool InitializeOnSetUp() const override { return false; }
    void Configure(Json::Value &settings) const override { settings["OvkPluginLogLevel"] = 1; }
};

TEST_F(NfcEventsWithoutForward, EventIsCheckedThenLeftWithoutForwarding) {
    LoadEngine();
    // Registration does not depend on Initialize: the engine takes the name and calls back as
    // usual.
    ASSERT_EQ(host->Data("21", AppBody(kApp)).json()["pluginRetCode"].asString(), "0");
    StderrCapture capture;
    ASSERT_TRUE(sim->emitEvent(kApp, {0, 1, 0, 0, 1, 0, 0}, true));
    std::string log = capture.text();
    std::size_t code = log.find("[TpxReq] NFCEventCBFunc : card detect event is called\n");
    ASSERT_NE(code, std::string::npos) << log;
    // The closing line is still reached after the event line; what is absent is the line that
    // announces the forward.
    EXPECT_NE(log.find("[TpxReq] NFC Event callback - LEave", code), std::string::npos) << log;
    EXPECT_EQ(log.find("invoking OVKPLUG wamp callback"), std::string::npos) << log;
}

class NfcEventsWithoutEventEntryPoints : public PluginTest {
protected:
    std::string Variant() const override { return "no_event_cb"; }
};

TEST_F(NfcEventsWithoutEventEntryPoints, BothOperationsAnswerEleven) {
    LoadEngine();
    sim->reset();
    EXPECT_EQ(host->Data("21", AppBody(kApp)).body, Answer("10", "11"));
    EXPECT_EQ(host->Data("22", AppBody(kApp)).body, Answer("10", "11"));
    // With the entry points present an empty body answers 13 and 12. Getting 10 and 11 here shows
    // that the entry point is looked for before the parameters are checked.
    EXPECT_EQ(host->Data("22", "").body, Answer("10", "11"));
    EXPECT_EQ(sim->calls().size(), 0u);
}

class NfcEventsWithoutSendAndReceive : public PluginTest {
protected:
    std::string Variant() const override { return "no_send_receive"; }
};

// pluginRetCode 11 reports the absent command, while fnRetCode still carries the registration's
// own result, 0 or 6. With the event entry points absent, the same 11 comes with fnRetCode 10 and
// nothing is registered.
TEST_F(NfcEventsWithoutSendAndReceive, RegistersAndReportsTheMissingInitialisation) {
    LoadEngine();
    sim->reset();
    EXPECT_EQ(host->Data("21", AppBody(kApp)).body, Answer("0", "11"));
    sim->script("TPX_RegisterEventCb", R"({"rc":6})");
    EXPECT_EQ(host->Data("21", AppBody(kApp)).body, Answer("6", "11"));
    Json::Value calls = sim->calls();
    // Two requests made two registration calls and nothing else.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["fn"].asString(), "TPX_RegisterEventCb");
    EXPECT_EQ(calls[1]["fn"].asString(), "TPX_RegisterEventCb");

    // Registered all the same: a subscriber gets the events.
    sim->script("TPX_RegisterEventCb", R"({"rc":0})");
    host->Data("21", AppBody(kApp));
    // Here the connection is opened after the registration, the other way round from NfcEvents;
    // events arrive with either order.
    ASSERT_TRUE(host->WampInitialize(kConnection));
    host->WampReceive(kConnection, R"([32,1,{},"nfc"])");
    host->clearWampSent();
    ASSERT_TRUE(sim->emitEvent(kApp, {0, 1, 0, 0, 1, 0, 0}, true));
    ASSERT_EQ(host->wampSent().size(), 1u);
    EXPECT_EQ(host->wampSent()[0].text, Event("nfcevent:1", "AAEAAAEAAA=="));
}

} // namespace
} // namespace ovk::test
