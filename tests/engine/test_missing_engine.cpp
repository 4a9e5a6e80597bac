// Every operation against an engine that has only TPX_Init and TPX_GetVersion (the
// "minimal" variant), and with no engine loaded at all, through the built library: one
// table of cases each.
#include "engine_op_test.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovk::test {
namespace {

constexpr const char *kOtpApplet = "C41A0B7E93D24F58A6E1B3C07D952F1A";
constexpr const char *kNfcApplet = "a7c20f94b31e4d58816f2e09cd47b3a2";

const std::string kApp = Body({{"appname", "app"}});
const std::string kCaps = Body({{"appname", "app"}, {"expdatalen", "16"}, {"datatype", "3"}});
const std::string kStop = Body({{"instanceid", "7"}});
const std::string kSend =
    Body({{"appname", "app"}, {"sessionhandle", "5"}, {"datatype", "7"}, {"b64data", "AQ=="}});
const std::string kReceive =
    Body({{"appname", "app"}, {"sessionhandle", "5"}, {"datatype", "7"}, {"expdatalen", "16"}});
const std::string kEndProv =
    Body({{"appname", "a"}, {"sessionhandle", "1"}, {"expenctokenlen", "0"}});
const std::string kProcessSvp =
    Body({{"appname", "app"}, {"sessionhandle", "5"}, {"b64data", "AQ=="}});
const std::string kGetSvp =
    Body({{"appname", "app"}, {"sessionhandle", "5"}, {"expdatalen", "16"}});
const std::string kOtp = Body({{"appname", kOtpApplet},
                               {"b64tokendata", "dG9rZW4="},
                               {"b64vendordata", "dmVuZG9y"},
                               {"expenctokenlen", "16"},
                               {"expotplen", "6"},
                               {"sessionhandle", "7"}});

const std::string kMissing = Answer("10", "11");
const std::string kNotLoaded = Answer("10", "10");

struct MinimalCase {
    const char *api;
    std::string body;
    std::string answer;
    std::vector<std::string> calls;  // engine entry points called, in order
    std::vector<std::string> lines;  // log texts the request writes, once each
    std::vector<std::string> absent; // log texts it does not write
    uint32_t generation = kGeneration2;
};

class MinimalEngine : public EngineLoadTest {
protected:
    std::string Variant() const override { return "minimal"; }
    void Configure(Json::Value &settings) const override { settings["OvkPluginLogLevel"] = 1; }
};

TEST_F(MinimalEngine, OnlyItsTwoEntryPointsAreReached) {
    const MinimalCase cases[] = {
        // The engine's own two work.
        {"0", "", Answer("0", "0"), {"TPX_Init"}, {"[pTPX] Init:0, 0\n"}, {}},
        {"11",
         "",
         R"({"fnRetCode":"0","pluginRetCode":"0","success":"true","version":"770"})",
         {"TPX_GetVersion"},
         {"[pTPX] GetVersion:0, 0\n"},
         {}},
        {"1", "", kMissing, {}, {"[TpxReq] Load failed - m_procAddrTPXDeInit\n"}, {}},
        {"1", kApp, kMissing, {}, {"[pTPX] Deinit:11, 10\n"}, {}},
        // Provisioning: the plain end alone says which entry point it missed.
        {"2",
         Body({{"appname", "a"}}),
         kMissing,
         {},
         {"[TpxReq] Load failed - m_procAddrTPXStartProvisioning\n",
          "[pTPX] StartProvisioning:11, 10\n"},
         {}},
        {"3",
         kEndProv,
         kMissing,
         {},
         {"[TpxReq] Load failed - m_procAddrTPXEndProvisioning\n",
          "[pTPX] EndProvisioning:11, 10\n"},
         {}},
        {"3", kApp, kMissing, {}, {}, {}},
        {"4",
         kEndProv,
         kMissing,
         {},
         {"[pTPX] EndProvisioning:11, 10\n"},
         {"Load failed - m_procAddrTPXEndProvisioning"}},
        // Data exchange.
        {"5", kSend, kMissing, {}, {"[pTPX] Load failed - goto EXIT_TPXSendData;\n"}, {}},
        {"6", kReceive, kMissing, {}, {"[pTPX] RecvData:11, 10\n"}, {}},
        {"9", kSend, kMissing, {}, {"[pTPX] SendAndRecvData3:11, 10\n"}, {}},
        // Secure messages end at their first check: the second is neither made nor logged.
        {"7",
         kProcessSvp,
         kMissing,
         {},
         {"[TpxReq] Load failed - goto EXIT_TPXProcessSVPMessage;\n", "[pTPX] ProcessSVP:11, 10\n"},
         {}},
        {"8",
         kGetSvp,
         kMissing,
         {},
         {"[TpxReq] Load failed - m_procAddrTPXGetSVPMessage\n", "[pTPX] GetSVP:11, 10\n"},
         {"m_procAddrTPX3ReceiveData"}},
        // Capabilities and instances, on a generation-3 engine.
        {"10", kCaps, kMissing, {}, {}, {}, kGeneration3},
        {"20", kStop, kMissing, {}, {}, {}, kGeneration3},
        // Without an instance start the applet gets none, and the answer still says 0/0.
        {"19", "app", Answer("0", "0"), {"TPX_GetVersion"}, {}, {}, kGeneration3},
        // Install and uninstall; uninstall looks for its entry point before it reads the body.
        {"12",
         Body({{"appname", kOtpApplet}}),
         kMissing,
         {},
         {"[TpxReq] Load failed - m_procAddrTPXInstallOTPS\n"},
         {}},
        {"13",
         Body({{"appname", kOtpApplet}}),
         kMissing,
         {},
         {"[TpxReq] Load failed - m_procAddrTPXUninstallOTPS\n"},
         {}},
        {"13", "", kMissing, {}, {}, {}},
        // One-time passwords: checked before the body is read, and no "Load failed" line.
        {"15", kOtp, kMissing, {}, {"[pTPX] GetOTP:11, 10\n"}, {"Load failed"}},
        {"15", "", kMissing, {}, {"[pTPX] GetOTP:11, 10\n"}, {"Load failed"}},
        {"15", kApp, kMissing, {}, {}, {}},
    };
    LoadAs(kGeneration2);
    for (const MinimalCase &c : cases) {
        const std::string label = std::string("API ") + c.api + " " + c.body;
        ResetAs(c.generation);
        StderrCapture capture;
        EXPECT_EQ(host->Data(c.api, c.body).body, c.answer) << label;
        std::string log = capture.text();
        // Each line once: a frame that logged twice would show here.
        for (const std::string &line : c.lines) {
            std::size_t at = log.find(line);
            EXPECT_NE(at, std::string::npos) << label << " lacks " << line << log;
            if (at != std::string::npos) {
                EXPECT_EQ(log.find(line, at + 1), std::string::npos) << label << " twice: " << line;
            }
        }
        for (const std::string &text : c.absent)
            EXPECT_EQ(log.find(text), std::string::npos) << label << " has " << text << log;
        EXPECT_EQ(FnNames(sim->calls()), c.calls) << label;
    }
}

struct NotLoadedCase {
    const char *api;
    std::string body;
    std::string answer;
};

// No health request has loaded an engine. Most operations check for it before they
// read their body; install reads its body first, and the instance query asks only
// for the generation.
class NoEngineLoaded : public PluginTest {};

TEST_F(NoEngineLoaded, OperationsCallNothing) {
    const NotLoadedCase cases[] = {
        {"2", "", kNotLoaded},
        {"3", "", kNotLoaded},
        {"4", "", kNotLoaded},
        {"5", "", kNotLoaded},
        {"5", kSend, kNotLoaded},
        {"6", "", kNotLoaded},
        {"6", kSend, kNotLoaded},
        {"7", "", kNotLoaded},
        {"8", kGetSvp, kNotLoaded},
        {"9", "", kNotLoaded},
        {"9", kSend, kNotLoaded},
        {"10", "", kNotLoaded},
        {"12", Body({{"appname", kOtpApplet}}), kNotLoaded},
        {"12", Body({{"appname", "x"}, {"b64installfile", "x"}}), kNotLoaded},
        {"12", "", Answer("13", "12")},
        {"13", "", kNotLoaded},
        {"15", kOtp, kNotLoaded},
        {"15", "", kNotLoaded},
        {"19", "app", Answer("10", "13")},
        {"20", "", kNotLoaded},
        {"21", Body({{"appname", kNfcApplet}}), kNotLoaded},
        {"21", "", kNotLoaded},
        {"22", Body({{"appname", kNfcApplet}}), kNotLoaded},
    };
    for (const NotLoadedCase &c : cases)
        EXPECT_EQ(host->Data(c.api, c.body).body, c.answer) << "API " << c.api << " " << c.body;
    EXPECT_EQ(sim->calls().size(), 0u);
}

} // namespace
} // namespace ovk::test
