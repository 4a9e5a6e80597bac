// Applet instances that callers of several origins share on a generation-3 engine: no
// caller stops the instance another caller's provisioning session runs on, while a
// single caller's instances start and stop as they always did.
#include "engine_op_test.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovk::test {
namespace {

const std::string kInstanceInUse = R"({"fnRetCode":"10","msg":"applet instance in use by )"
                                   R"(another caller","pluginRetCode":"17","success":"true"})";
constexpr const char *kBank = "Origin: https://bank.example\r\n";
constexpr const char *kOther = "Origin: https://other.example\r\n";
constexpr const char *kApp = "otpapp";

class SharedInstances : public EngineOpTest {
protected:
    uint32_t Generation() const override { return kGeneration3; }

    Json::Value Run(const char *api, const Pairs &pairs, const std::string &headers) {
        return host->Data(api, Body(pairs), headers).json();
    }
    std::string Start(const std::string &app, const std::string &headers) {
        return Run("2", {{"appname", app}}, headers)["sessionHandle"].asString();
    }
    // The id API 19 answers, starting the instance when none is cached.
    std::string InstanceOf(const std::string &app, const std::string &headers) {
        return host->Data("19", app, headers).json()["instanceId"].asString();
    }
    PluginResponse Stop(const std::string &id, const std::string &headers) {
        return host->Data("20", Body({{"instanceid", id}}), headers);
    }
    Json::Value Hello(const std::string &app, const std::string &session,
                      const std::string &headers) {
        return Run("8", {{"appname", app}, {"sessionhandle", session}, {"expdatalen", "1024"}},
                   headers);
    }
    Json::Value End(const std::string &app, const std::string &session,
                    const std::string &headers) {
        return Run("3",
                   {{"appname", app},
                    {"sessionhandle", session},
                    {"expenctokenlen", "1024"},
                    {"enctokenfilename", "t" + session}},
                   headers);
    }
    // The rest of a provisioning on an open session: hello, seed, end; the end's answer.
    Json::Value Provision(const std::string &app, const std::string &session,
                          const std::string &headers) {
        const std::string hello = FromBase64(Hello(app, session, headers)["b64Data"].asString());
        Json::Value seed = Run(
            "7",
            {{"appname", app}, {"sessionhandle", session}, {"b64data", Base64(SeedMessage(hello))}},
            headers);
        EXPECT_EQ(seed["fnRetCode"].asString(), "0") << seed.toStyledString();
        return End(app, session, headers);
    }
    // The instances the engine was asked to stop, in order.
    std::vector<std::string> Stopped() const {
        std::vector<std::string> ids;
        for (const Json::Value &call : sim->callsTo("TPX3_StopInstance"))
            ids.push_back(std::to_string(call["inst"].asUInt()));
        return ids;
    }
    std::string InstanceOfCall(const char *entry, Json::ArrayIndex n) const {
        return std::to_string(sim->callsTo(entry)[n]["inst"].asUInt());
    }
};

// The bank's session survives another origin's stop of its instance and another origin's
// end on the same applet; the bank's own end, the last on the instance, stops it.
TEST_F(SharedInstances, AnotherCallerCannotStopTheInstanceASessionRunsOn) {
    const std::string session = Start(kApp, kBank);
    const std::string id = InstanceOf(kApp, kOther);
    ASSERT_EQ(id, InstanceOfCall("TPX3_StartProvisioning", 0)) << "one instance for the applet";

    const Json::ArrayIndex before = sim->calls().size();
    EXPECT_EQ(Stop(id, kOther).body, kInstanceInUse);
    EXPECT_EQ(Stop(id, "").body, kInstanceInUse) << "a request without Origin is another caller";
    EXPECT_EQ(sim->calls().size(), before) << "a refused stop reached the engine";

    // Other provisions the same applet to the end, which would stop the instance.
    const std::string own = Start(kApp, kOther);
    Json::Value otherEnd = Provision(kApp, own, kOther);
    EXPECT_EQ(otherEnd["fnRetCode"].asString(), "0") << otherEnd.toStyledString();
    EXPECT_TRUE(Stopped().empty());

    // The bank goes on, on the same instance, and its end stops it.
    Json::Value end = Provision(kApp, session, kBank);
    EXPECT_EQ(end["fnRetCode"].asString(), "0") << end.toStyledString();
    EXPECT_FALSE(end["b64EncToken"].asString().empty());
    const Json::ArrayIndex receives = sim->callsTo("TPX3_ReceiveData").size();
    ASSERT_EQ(receives, 2u);
    EXPECT_EQ(InstanceOfCall("TPX3_ReceiveData", 1), id);
    EXPECT_EQ(sim->callsTo("TPX3_StartInstance").size(), 1u);
    EXPECT_EQ(Stopped(), std::vector<std::string>{id});

    // No session runs on it any more: anyone may stop it.
    EXPECT_EQ(Stop(id, kOther).json()["pluginRetCode"].asString(), "0");
    EXPECT_EQ(Stopped().size(), 2u);
}

// An end of another origin forgets the instances as before, except those that other
// callers' sessions run on, and stops its own instance when no one else's session uses it.
TEST_F(SharedInstances, AnotherCallersEndKeepsTheInstancesOtherSessionsRunOn) {
    const std::string bank = Start("a", kBank);
    const std::string other = Start("b", kOther);
    const std::string instanceA = InstanceOfCall("TPX3_StartProvisioning", 0);
    const std::string instanceB = InstanceOfCall("TPX3_StartProvisioning", 1);
    // No seed: the engine refuses the end, and the instance is stopped all the same.
    EXPECT_EQ(End("b", other, kOther)["fnRetCode"].asString(), "5");
    EXPECT_EQ(Stopped(), std::vector<std::string>{instanceB});

    EXPECT_EQ(Hello("a", bank, kBank)["fnRetCode"].asString(), "0");
    EXPECT_EQ(InstanceOfCall("TPX3_ReceiveData", 0), instanceA);
    EXPECT_EQ(sim->callsTo("TPX3_StartInstance").size(), 2u) << "a was kept";
    EXPECT_NE(InstanceOf("b", kOther), instanceB) << "b was forgotten";
    EXPECT_EQ(sim->callsTo("TPX3_StartInstance").size(), 3u);
}

class SharedInstancesLog : public SharedInstances {
protected:
    void Configure(Json::Value &settings) const override { settings["OvkPluginLogLevel"] = 1; }
};

TEST_F(SharedInstancesLog, ARefusedStopIsLoggedWithTheCallersOrigin) {
    Start(kApp, kBank);
    StderrCapture capture;
    Stop(InstanceOf(kApp, kOther), kOther);
    const std::string log = capture.text();
    EXPECT_NE(log.find("[TpxReq] Applet instance stop refused - another caller's provisioning "
                       "session uses it, origin \"https_other.example\"\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[pTPX] StopInstance:17, 10\n"), std::string::npos) << log;
}

// One caller, with or without an origin: the same engine calls in the same order as
// always. Its own end stops the instance its second session runs on, and it may stop
// that instance itself.
class SingleCaller : public SharedInstances, public ::testing::WithParamInterface<const char *> {};

TEST_P(SingleCaller, StartsAndStopsItsInstancesAsAlways) {
    const std::string headers = GetParam();
    const std::string id = InstanceOf(kApp, headers);
    const std::string first = Start(kApp, headers);
    Start(kApp, headers);
    EXPECT_EQ(End(kApp, first, headers)["fnRetCode"].asString(), "5");
    EXPECT_EQ(Stop(id, headers).json()["pluginRetCode"].asString(), "0");
    EXPECT_NE(InstanceOf(kApp, headers), id) << "the end forgot the instance";
    EXPECT_EQ(
        FnNames(OperationCalls()),
        (std::vector<std::string>{"TPX3_StartInstance", "TPX3_StartProvisioning",
                                  "TPX3_StartProvisioning", "TPX3_EndProvisioning",
                                  "TPX3_StopInstance", "TPX3_StopInstance", "TPX3_StartInstance"}));
    EXPECT_EQ(Stopped(), (std::vector<std::string>{id, id}));
}

INSTANTIATE_TEST_SUITE_P(Callers, SingleCaller, ::testing::Values(kBank, ""),
                         [](const ::testing::TestParamInfo<const char *> &param) {
                             return *param.param ? "origin" : "noOrigin";
                         });

} // namespace
} // namespace ovk::test
