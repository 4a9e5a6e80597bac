// Applet install (API 12) and uninstall (API 13), through the built library against
// the simulated engine.
#include "engine_op_test.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ovk::test {
namespace {

// Checks which entry point and package path an install or uninstall request hands to the engine,
// and how the outcome is answered. An install takes its package either from the request, as
// b64installfile, or from a table that maps an applet name to a file in the engine directory;
// these two names are in that table. Uninstall passes the name on without consulting the table.
// Tests script a result, send the request, then compare the answer and the recorded calls. In
// Answer the engine's result comes first and the plugin code second.
constexpr const char *kOtpApplet = "C41A0B7E93D24F58A6E1B3C07D952F1A";
constexpr const char *kNfcApplet = "a7c20f94b31e4d58816f2e09cd47b3a2";

class Install : public EngineOpTest {};

// The path is the engine directory followed by the package name from the table. The applet name
// reaches the engine unchanged, in the letter case of the request.
TEST_F(Install, TableAppletsInstallFromTheirPackageInTheEngineDirectory) {
    struct {
        const char *app;
        const char *package;
    } cases[] = {{kOtpApplet, "otpcore.zorp"}, {kNfcApplet, "nfclink.zorp"}};
    for (const auto &c : cases) {
        // Clears the calls of the previous case, so that the count of one below belongs to this
        // request.
        sim->reset();
        EXPECT_EQ(host->Data("12", Body({{"appname", c.app}})).body, Answer("0", "0")) << c.app;
        Json::Value calls = sim->calls();
        ASSERT_EQ(calls.size(), 1u) << c.app;
        EXPECT_EQ(calls[0]["fn"].asString(), "TPX_Install");
        EXPECT_EQ(calls[0]["app"].asString(), c.app);
        EXPECT_EQ(calls[0]["path"].asString(), EngineDir(Variant()) + c.package);
        EXPECT_FALSE(calls[0]["path_null"].asBool());
    }
}

// An engine failure is not a plugin failure: the plugin code stays 0 and fnRetCode alone tells
// them apart. A result of -1 appears as 4294967295 in six digits, 4.29497e+09.
TEST_F(Install, EngineResultIsReportedWithPluginCodeZero) {
    sim->script("TPX_Install", R"({"rc":-1})");
    EXPECT_EQ(host->Data("12", Body({{"appname", kOtpApplet}})).body, Answer("4.29497e+09", "0"));
    sim->script("TPX_Install", R"({"rc":7})");
    EXPECT_EQ(host->Data("12", Body({{"appname", kOtpApplet}})).body, Answer("7", "0"));
}

// Plugin code 12 refuses the request before the engine is reached, and fnRetCode is then 10. A
// caller must not read that 10 as an engine result.
TEST_F(Install, UnknownAppletWithoutInstallFileIsRefused) {
    // The table is matched exactly: case matters and the whole text must match.
    const std::vector<std::string> apps = {"c41a0b7e93d24f58a6e1b3c07d952f1a", "otpcore", "",
                                           std::string(kOtpApplet) + "0",
                                           " " + std::string(kOtpApplet)};
    for (const std::string &app : apps) {
        EXPECT_EQ(host->Data("12", Body({{"appname", app}})).body, Answer("10", "12")) << app;
        // An empty install file text counts as absent.
        EXPECT_EQ(host->Data("12", Body({{"appname", app}, {"b64installfile", ""}})).body,
                  Answer("10", "12"))
            << app;
    }
    // Covers all ten requests of the loop, two for each of the five names.
    EXPECT_EQ(sim->calls().size(), 0u);
}

// Install file text takes precedence over the table: even a table applet is then installed with a
// null path. With such text any applet name will do.
TEST_F(Install, InstallFileTextInstallsWithoutPackagePath) {
    for (const std::string app : {"any.applet", kOtpApplet}) {
        // One million characters is the longest text accepted; one more is refused in the
        // parameter test below.
        for (const std::string &file : {std::string("x"), std::string(1000000, 'Q')}) {
            sim->reset();
            EXPECT_EQ(host->Data("12", Body({{"appname", app}, {"b64installfile", file}})).body,
                      Answer("0", "0"))
                << app << " " << file.size();
            Json::Value calls = sim->callsTo("TPX_Install");
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0]["app"].asString(), app);
            EXPECT_TRUE(calls[0]["path_null"].asBool());
        }
    }
}

// A missing or overlong parameter gives fnRetCode 13, while an unknown applet gives 10; both have
// plugin code 12. The limits are inclusive: 512 characters pass for appname and 513 do not.
TEST_F(Install, MissingOrOversizedParametersAnswer12And13) {
    const std::string longest(512, 'a');
    struct {
        const char *what;
        std::string body;
        bool accepted;
    } cases[] = {
        {"no body", "", false},
        {"empty object", "{}", false},
        {"no appname", Body({{"b64installfile", "x"}}), false},
        {"appname of 513", Body({{"appname", longest + "a"}, {"b64installfile", "x"}}), false},
        {"install file of 1000001",
         Body({{"appname", kOtpApplet}, {"b64installfile", std::string(1000001, 'Q')}}), false},
        {"appname of 512", Body({{"appname", longest}, {"b64installfile", "x"}}), true},
    };
    for (const auto &c : cases) {
        sim->reset();
        EXPECT_EQ(host->Data("12", c.body).body, c.accepted ? Answer("0", "0") : Answer("13", "12"))
            << c.what;
        EXPECT_EQ(sim->calls().size(), c.accepted ? 1u : 0u) << c.what;
    }
}

// The loader supplies a missing separator and drops trailing blanks, but the install path does
// neither. A setting that loads the engine can therefore still give a package path that names no
// file.
TEST_F(Install, PackagePathIsTheDirectoryTextGluedToTheFileName) {
    struct {
        Json::Value fileLocale;
        std::string path;
    } cases[] = {
        // No separator is added.
        {"/opt/engine", "/opt/engineotpcore.zorp"},
        {"/opt/engine/", "/opt/engine/otpcore.zorp"},
        // Not cleaned here, unlike the engine directory the loader uses.
        {"/opt/engine/ ", "/opt/engine/ otpcore.zorp"},
        // Carried as UTF-16 and back.
        {"/opt/\xc3\xa9ng\xe2\x82\xac/\xf0\x9f\x94\x91/",
         "/opt/\xc3\xa9ng\xe2\x82\xac/\xf0\x9f\x94\x91/otpcore.zorp"},
        // The text ends at an embedded NUL.
        {Json::Value(std::string("/opt/a/\0junk", 12)), "/opt/a/otpcore.zorp"},
        {std::string(127, 'd'), std::string(127, 'd') + "otpcore.zorp"},
    };
    for (const auto &c : cases) {
        Json::Value settings = DefaultSettings();
        settings["FILELOCALE"] = c.fileLocale;
        // The engine stays loaded while its directory setting changes. Install reads the setting
        // again for each request, so the new text takes effect without another load.
        WriteSettings(settings);
        sim->reset();
        // No package lies at these paths; only the path the engine is given counts here.
        sim->script("TPX_Install", R"({"rc":0})");
        EXPECT_EQ(host->Data("12", Body({{"appname", kOtpApplet}})).body, Answer("0", "0"))
            << c.path;
        Json::Value calls = sim->callsTo("TPX_Install");
        ASSERT_EQ(calls.size(), 1u) << c.path;
        EXPECT_EQ(calls[0]["path"].asString(), c.path);
    }
}

// An absent key, a number and a text of 128 characters are all refused; 127 characters is the
// longest that passes, as the test above shows. Plugin code 13 tells this apart from the parameter
// errors, which give 12.
TEST_F(Install, UnreadableEngineDirectoryAnswers13WithoutEngineCall) {
    for (const Json::Value &fileLocale :
         {Json::Value(Json::nullValue), Json::Value(12), Json::Value(std::string(128, 'd'))}) {
        Json::Value settings = DefaultSettings();
        // A null value stands for the missing key, so the default entry has to be taken out.
        if (fileLocale.isNull())
            settings.removeMember("FILELOCALE");
        else
            settings["FILELOCALE"] = fileLocale;
        WriteSettings(settings);
        EXPECT_EQ(host->Data("12", Body({{"appname", kOtpApplet}})).body, Answer("10", "13"));
        // Without a package path to build, the directory is not needed.
        EXPECT_EQ(host->Data("12", Body({{"appname", kOtpApplet}, {"b64installfile", "x"}})).body,
                  Answer("0", "0"));
    }
    // The loop never resets the calls, so this is the total: one for each of the three requests
    // with install file text, and none for those that needed the directory.
    EXPECT_EQ(sim->callsTo("TPX_Install").size(), 3u);
}

class InstallLog : public Install {
protected:
    void Configure(Json::Value &settings) const override { settings["OvkPluginLogLevel"] = 1; }
};

// API 12 closes with the label InstallOTPS even when TPX_Install did the work. The codes are in
// log order, plugin code first, so the refused applet shows 12, 10 where its answer has fnRetCode
// 10 and pluginRetCode 12.
TEST_F(InstallLog, ClosingLinesCarryTheLabels) {
    StderrCapture capture;
    host->Data("12", Body({{"appname", kOtpApplet}}));
    host->Data("12", Body({{"appname", "nope"}}));
    host->Data("13", Body({{"appname", "x"}}));
    std::string log = capture.text();
    EXPECT_NE(log.find("[TpxReq] TpxInstall"), std::string::npos) << log;
    EXPECT_NE(log.find("[pTPX] InstallOTPS:0, 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[pTPX] InstallOTPS:12, 10\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[TpxReq] TpxUninstall"), std::string::npos) << log;
    EXPECT_NE(log.find("[pTPX] UninstallOTPS:0, 0\n"), std::string::npos) << log;
}

class InstallOtpsOnly : public Install {
protected:
    std::string Variant() const override { return "install_otps_only"; }
};

// When the engine lacks TPX_Install, the same applet name and package path go to TPX_InstallOTPS,
// and its result is reported in the same way.
TEST_F(InstallOtpsOnly, FallsBackToTheOtpsEntryPoint) {
    sim->script("TPX_InstallOTPS", R"({"rc":3})");
    EXPECT_EQ(host->Data("12", Body({{"appname", kNfcApplet}})).body, Answer("3", "0"));
    Json::Value calls = sim->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["fn"].asString(), "TPX_InstallOTPS");
    EXPECT_EQ(calls[0]["app"].asString(), kNfcApplet);
    EXPECT_EQ(calls[0]["path"].asString(), EngineDir(Variant()) + "nfclink.zorp");
}

using Uninstall = Install;

// Uninstall shares the fixture through the alias but not the table check, so a name unknown to
// install is passed on as well. The scripted -2 is 4294967294 unsigned, which six digits render
// just like -1.
TEST_F(Uninstall, AnyAppletNameGoesToTheOtpsEntryPoint) {
    const std::string longest(512, 'u');
    for (const std::string &app : {std::string(kOtpApplet), std::string("not.in.table"), longest}) {
        sim->reset();
        sim->script("TPX_UninstallOTPS", R"({"rc":-2})");
        EXPECT_EQ(host->Data("13", Body({{"appname", app}})).body, Answer("4.29497e+09", "0"));
        Json::Value calls = sim->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["fn"].asString(), "TPX_UninstallOTPS");
        EXPECT_EQ(calls[0]["app"].asString(), app);
    }
}

// The body needs an appname of at most 512 characters; install file text does not replace it.
// These requests end before the engine is called.
TEST_F(Uninstall, MissingOrOversizedAppnameAnswers12And13) {
    for (const std::string &body :
         {std::string(), std::string("{}"), Body({{"b64installfile", "x"}}),
          Body({{"appname", std::string(513, 'u')}})}) {
        // The label is cut to 40 characters so that a failure does not print the whole oversized
        // name.
        EXPECT_EQ(host->Data("13", body).body, Answer("13", "12")) << body.substr(0, 40);
    }
    EXPECT_EQ(sim->calls().size(), 0u);
}

} // namespace
} // namespace ovk::test
