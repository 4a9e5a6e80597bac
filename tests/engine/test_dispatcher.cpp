// Operation numbers, the operation frame and the three single-call operations,
// through the built library against the simulated engine.
#include "plugin_fixture.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

namespace ovk::test {
namespace {

// Sends numbered requests through the host and checks the JSON answer, the calls the simulated
// engine recorded and the log lines on stderr. The number picks the engine entry point; the answer
// carries the engine's result as fnRetCode and the plugin's own code as pluginRetCode. Fixtures
// vary the settings and the engine through Configure and Variant, and both must be in place before
// the load. The later tests cover how the engine directory is read and when a load is repeated.
// This fixture loads the engine in SetUp, so its tests start with one ready.
class Dispatcher : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        LoadEngine();
    }
};

// The 23 in the answer is the plugin code for a number without an operation, and asking for number
// 23 gets it like the rest. Such a request still reports success "true" and has no fnRetCode.
TEST_F(Dispatcher, UnknownNumbersAnswer23) {
    for (const char *api : {"14", "16", "17", "18", "23", "-1", "2147483648", "99999999999"})
        EXPECT_EQ(host->Data(api).body, R"({"pluginRetCode":"23","success":"true"})") << api;
}

// A request without the API parameter is not treated as number 0: it gets status 200 with success
// "false" and an empty pluginRetCode.
TEST_F(Dispatcher, AbsentApiFailsTheOperation) {
    PluginResponse r = host->Request("POST", "security/ovk/tpxdata?other=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"msg":"TPX OP Failed","pluginRetCode":"","success":"false"})");
}

// As with atol, leading blanks are skipped, reading stops at the first character that is no digit,
// and text without digits gives 0. So "1x" reaches TPX_DeInit, and "abc" runs TPX_Init rather than
// being refused.
TEST_F(Dispatcher, NumbersAreReadLikeAtol) {
    struct {
        const char *api;
        const char *entry;
    } cases[] = {{" 1", "TPX_DeInit"}, {"1x", "TPX_DeInit"}, {"abc", "TPX_Init"},
                 {"", "TPX_Init"},     {"+0", "TPX_Init"},   {"11", "TPX_GetVersion"}};
    for (const auto &c : cases) {
        sim->reset();
        PluginResponse r = host->Data(c.api);
        EXPECT_EQ(r.json()["pluginRetCode"].asString(), "0") << c.api;
        Json::Value calls = sim->calls();
        // Stops the test here on a wrong count, since the next line needs calls[0] to exist.
        ASSERT_EQ(calls.size(), 1u) << c.api;
        EXPECT_EQ(calls[0]["fn"].asString(), c.entry) << c.api;
    }
}

TEST_F(Dispatcher, EngineResultsAreWrittenAsUnsigned) {
    struct {
        int rc;
        // The result is taken as an unsigned 32-bit value and written with six significant digits:
        // -1 becomes 4294967295 and then 4.29497e+09, while 1234567 loses its last digit and
        // becomes 1.23457e+06.
        const char *text;
    } cases[] = {{0, "0"}, {-1, "4.29497e+09"}, {11, "11"}, {1234567, "1.23457e+06"}};
    for (const auto &c : cases) {
        sim->script("TPX_Init", "{\"rc\":" + std::to_string(c.rc) + "}");
        EXPECT_EQ(host->Data("0").body, std::string("{\"fnRetCode\":\"") + c.text +
                                            "\",\"pluginRetCode\":\"0\",\"success\":\"true\"}");
    }
}

// A failing engine result does not suppress the version field. The version goes through the same
// six-digit formatting, so 1234567 does not come back exactly.
TEST_F(Dispatcher, VersionIsWrittenWhateverTheResult) {
    sim->script("TPX_GetVersion", std::string(R"({"rc":5,"version":1234567})"));
    EXPECT_EQ(host->Data("11").body,
              R"({"fnRetCode":"5","pluginRetCode":"0","success":"true","version":"1.23457e+06"})");
}

class DispatcherLog : public Dispatcher {
protected:
    void Configure(Json::Value &settings) const override { settings["OvkPluginLogLevel"] = 1; }
};

TEST_F(DispatcherLog, FrameLinesCarryTheirTags) {
    StderrCapture capture;
    host->Data("0");
    std::string log = capture.text();
    std::string tid = "[" + std::to_string(CurrentThreadId()) + "] ";
    EXPECT_NE(log.find(tid + "[ovkplug] OVKPLUG - Incoming processrequest"), std::string::npos)
        << log;
    EXPECT_NE(log.find(tid + "[TpxReq] TpxReqHandler::ProcessRequest Enter"), std::string::npos);
    EXPECT_NE(log.find(tid + "[TpxReq] TpxInit"), std::string::npos);
    EXPECT_NE(log.find(tid + "[pTPX] Init:0, 0\n"), std::string::npos);
    EXPECT_NE(log.find(tid + "[TpxReq] ProcessReq return pluginRetCode 0"), std::string::npos);
    EXPECT_NE(log.find(tid + "[ovkplug] processrequest for data return success"),
              std::string::npos);
}

// An exception an operation lets out is answered 13 and its text logged before the
// closing line.
TEST_F(DispatcherLog, OperationExceptionIsLoggedWithItsText) {
    struct {
        const char *api;
        const char *body;
        const char *lines;
    } cases[] = {
        {"20", "{}", "[pTPX] StopInstance - exception: ParamMap::at\n"},
        {"15",
         R"({"appname":"app","sessionhandle":"0","expotplen":"8","expenctokenlen":"8",)"
         R"("b64vendordata":"","enctokenfilename":"absent"})",
         "[pTPX] GetOTP - exception: token store error 20\n"},
    };
    for (const auto &c : cases) {
        StderrCapture capture;
        EXPECT_EQ(host->Data(c.api, c.body).json()["pluginRetCode"].asString(), "13") << c.api;
        std::string log = capture.text();
        // The search for the closing line starts from this position, which checks the order as
        // well as the presence. If the exception text is missing, the position is npos and the
        // second check fails too.
        std::size_t at = log.find(c.lines);
        EXPECT_NE(at, std::string::npos) << log;
        // The closing line still follows.
        EXPECT_NE(log.find(":13, ", at), std::string::npos) << log;
    }
}

TEST_F(DispatcherLog, FailureLineNamesTheStatus) {
    StderrCapture capture;
    host->Request("GET", "nowhere");
    EXPECT_NE(capture.text().find("[ovkplug] processrequest return failure 400"),
              std::string::npos);
}

TEST_F(DispatcherLog, LevelChangeWaitsForTheNextLoadAttempt) {
    Json::Value settings = DefaultSettings();
    settings["OvkPluginLogLevel"] = 0;
    WriteSettings(settings);
    // The settings file now says 0, but the engine was loaded with level 1. Finding the Init line
    // below shows that the loaded level still applies.
    StderrCapture capture;
    host->Health(); // already loaded: the level is not read again
    host->Data("0");
    EXPECT_NE(capture.text().find("[pTPX] Init:0, 0\n"), std::string::npos);
}

// A null level means that the key is not added to the settings.
struct LevelCase {
    const char *name;
    Json::Value level;
};

class LogOff : public PluginTest, public ::testing::WithParamInterface<LevelCase> {
protected:
    void Configure(Json::Value &settings) const override {
        if (!GetParam().level.isNull())
            settings["OvkPluginLogLevel"] = GetParam().level;
    }
};

TEST_P(LogOff, NoLineIsWritten) {
#ifdef _WIN32
    if (GetParam().level.isString())
        GTEST_SKIP() << "the registry value's type is not examined: REG_SZ \"1\" is a number there";
#endif
    StderrCapture capture;
    LoadEngine();
    host->Data("0");
    host->Request("GET", "nowhere");
    EXPECT_EQ(capture.text(), "");
}

// Both type and value count: the text "1" and the real 1.0 leave logging off, although the integer
// 1 turns it on. The huge level is 2 to the power 40, which does not fit in 32 bits.
INSTANTIATE_TEST_SUITE_P(Levels, LogOff,
                         ::testing::Values(LevelCase{"absent", Json::Value()},
                                           LevelCase{"zero", Json::Value(0)},
                                           LevelCase{"negative", Json::Value(-5)},
                                           LevelCase{"text", Json::Value("1")},
                                           LevelCase{"huge", Json::Value(Json::Int64(1) << 40)},
                                           LevelCase{"real", Json::Value(1.0)}),
                         [](const auto &p) { return std::string(p.param.name); });

class NoDeInit : public PluginTest {
protected:
    std::string Variant() const override { return "no_deinit"; }
    void Configure(Json::Value &settings) const override { settings["OvkPluginLogLevel"] = 1; }
};

// The engine loads without this entry point, and the gap shows when the operation is asked for.
// The plugin code is then 11, and fnRetCode is 10 although no engine function ran.
TEST_F(NoDeInit, MissingEntryPointAnswers11AndLogs) {
    LoadEngine();
    StderrCapture capture;
    EXPECT_EQ(host->Data("1").body, R"({"fnRetCode":"10","pluginRetCode":"11","success":"true"})");
    EXPECT_NE(capture.text().find("[TpxReq] Load failed - m_procAddrTPXDeInit\n"),
              std::string::npos);
    EXPECT_NE(capture.text().find("[pTPX] Deinit:11, 10\n"), std::string::npos);
}

class OtpOnly : public PluginTest {
protected:
    std::string Variant() const override { return "otp_only"; }
};

TEST_F(OtpOnly, FallbackFileIsLoaded) {
    LoadEngine();
    EXPECT_EQ(host->Data("0").json()["pluginRetCode"].asString(), "0");
}

// The setting is built by a function because the parameters are created before a fixture exists to
// supply the engine directory.
struct LocaleCase {
    const char *name;
    std::function<Json::Value(const std::string &)> value;
    bool loads;
};

class EngineDirectory : public PluginTest, public ::testing::WithParamInterface<LocaleCase> {
protected:
    void Configure(Json::Value &settings) const override {
        settings["FILELOCALE"] = GetParam().value(EngineDir("full"));
    }
};

TEST_P(EngineDirectory, IsCleanedAndReadAsText) {
    EXPECT_EQ(host->Health().json()["success"].asString(), GetParam().loads ? "true" : "false");
}

// Trailing blanks are dropped and a missing final separator is made up for, but a leading blank
// stays part of the path and $HOME is not expanded. In "too_long" the extra slashes would still
// name the same directory, so it is the length that makes the load fail.
INSTANTIATE_TEST_SUITE_P(
    Values, EngineDirectory,
    ::testing::Values(
        LocaleCase{"trailing_separator", [](const std::string &d) { return Json::Value(d); }, true},
        LocaleCase{"no_separator",
                   [](const std::string &d) { return Json::Value(d.substr(0, d.size() - 1)); },
                   true},
        LocaleCase{"trailing_blanks",
                   [](const std::string &d) { return Json::Value(d + " \t\r\n\f\v"); }, true},
        LocaleCase{"leading_blank", [](const std::string &d) { return Json::Value(" " + d); },
                   false},
        LocaleCase{"variable", [](const std::string &) { return Json::Value("$HOME/engine/"); },
                   false},
        LocaleCase{"number", [](const std::string &) { return Json::Value(7); }, false},
        LocaleCase{"too_long",
                   [](const std::string &d) { return Json::Value(d + std::string(128, '/')); },
                   false},
        LocaleCase{"bare_name", [](const std::string &) { return Json::Value(""); }, false}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(PluginTest, SecondHealthDoesNotReadTheSettingsAgain) {
    LoadEngine();
    // Reading this text as settings would fail, so the success below shows that a loaded engine is
    // kept without opening the file.
    WriteFile(dir / "settings.json", "not json");
    EXPECT_EQ(host->Health().json()["success"].asString(), "true");
}

// A failure is not remembered: the same host reads the corrected settings at the next health
// request and loads the engine.
TEST_F(PluginTest, FailedLoadIsTriedAgain) {
    Json::Value settings = DefaultSettings();
    settings["FILELOCALE"] = dir.path() + "/";
    WriteSettings(settings);
    EXPECT_EQ(host->Health().json()["success"].asString(), "false");
    WriteSettings(DefaultSettings());
    EXPECT_EQ(host->Health().json()["success"].asString(), "true");
}

} // namespace
} // namespace ovk::test
