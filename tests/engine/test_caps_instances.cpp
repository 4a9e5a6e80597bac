// Capability records (API 10) and applet instances (API 19 and 20), through the
// built library against the simulated engine.
#include "engine_op_test.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace ovk::test {
namespace {

// Capacity and type are passed as text, so a test can send values such as "-1" or a number too
// large for 16 bits. Body writes the values unescaped, so they must contain no quotes or
// backslashes.
std::string CapsBody(const std::string &capacity, const std::string &type = "3",
                     const std::string &app = "app") {
    return Body({{"appname", app}, {"expdatalen", capacity}, {"datatype", type}});
}

// The request key is all lower case while the answers spell it instanceId;
// StopInstanceWithoutItsKeyAnswers13 shows that the answer's spelling is not accepted in a
// request.
std::string StopBody(const std::string &id) {
    return Body({{"instanceid", id}});
}

class Caps : public EngineOpTest {
protected:
    void Configure(Json::Value &settings) const override { settings["OvkPluginLogLevel"] = 1; }
};

// The engine is offered 16 bytes but writes five, and the answer carries just those five: 01 02 03
// 04 05 encodes to the eight characters AQIDBAU=.
TEST_F(Caps, RecordIsReturnedAsFarAsTheEngineWroteIt) {
    sim->script("TPX_GetCapabilities", R"({"rc":0,"out":"0102030405"})");
    StderrCapture capture;
    EXPECT_EQ(host->Data("10", CapsBody("16", "66051")).body,
              R"({"b64Data":"AQIDBAU=","fnRetCode":"0","pluginRetCode":"0","success":"true"})");
    EXPECT_NE(capture.text().find("[pTPX] GetOTPCaps:0, 0\n"), std::string::npos);
    Json::Value calls = OperationCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["fn"].asString(), "TPX_GetCapabilities");
    EXPECT_EQ(calls[0]["app"].asString(), "app");
    // 66051 is 0x10203, and 0x0203 is 515.
    EXPECT_EQ(calls[0]["type"].asUInt(), 515u); // the low 16 bits of 66051
    EXPECT_EQ(calls[0]["io"].asUInt(), 16u);
    EXPECT_FALSE(calls[0]["buf_null"].asBool());
}

// 70000 does not fit in 16 bits, so a narrowed length would show up here as 4464, the value the
// one-time-password variant gets below.
TEST_F(Caps, WideLengthCarriesTheWholeCapacity) {
    host->Data("10", CapsBody("70000"));
    Json::Value calls = sim->callsTo("TPX_GetCapabilities");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["io"].asUInt(), 70000u);
}

// None of these answers may carry b64Data. Result 11 adds requiredDataLen, a success of length 0
// adds nothing, and a failure drops the byte the engine wrote. Result -1 is taken as unsigned,
// 4294967295, which comes out as 4.29497e+09 with six significant digits; 300 is short enough to
// stay as it is.
TEST_F(Caps, AnswersWithoutARecord) {
    struct {
        const char *script;
        const char *body;
    } cases[] = {
        {R"({"rc":11,"len":300})",
         R"({"fnRetCode":"11","pluginRetCode":"0","requiredDataLen":"300","success":"true"})"},
        // The wide length is written by the number rule.
        {R"({"rc":11,"len":1234567})",
         R"({"fnRetCode":"11","pluginRetCode":"0","requiredDataLen":"1.23457e+06",)"
         R"("success":"true"})"},
        {R"({"rc":0,"len":0})", R"({"fnRetCode":"0","pluginRetCode":"0","success":"true"})"},
        {R"({"rc":-1,"out":"01"})",
         R"({"fnRetCode":"4.29497e+09","pluginRetCode":"0","success":"true"})"},
    };
    for (const auto &c : cases) {
        sim->script("TPX_GetCapabilities", c.script);
        EXPECT_EQ(host->Data("10", CapsBody("16")).body, c.body) << c.script;
    }
}

// An applet name may have up to 512 characters: 513 is refused with the same codes as a missing
// key, and 512 goes through.
TEST_F(Caps, MissingOrBadParametersCallNothing) {
    const std::string cases[] = {
        "",
        "{}",
        Body({{"expdatalen", "16"}, {"datatype", "3"}}),
        Body({{"appname", "app"}, {"datatype", "3"}}),
        Body({{"appname", "app"}, {"expdatalen", "16"}}),
        CapsBody("16", "3", std::string(513, 'a')),
    };
    for (const std::string &body : cases)
        EXPECT_EQ(host->Data("10", body).body, Answer("13", "12")) << body;
    // The count has to be taken before the accepted request below, which does reach the engine.
    EXPECT_EQ(OperationCalls().size(), 0u);
    // The default engine's record is 16 bytes.
    Json::Value answer = host->Data("10", CapsBody("16", "3", std::string(512, 'a'))).json();
    EXPECT_EQ(answer["pluginRetCode"].asString(), "0");
    // 16 bytes make five groups of three and one byte over; each of the six groups takes four
    // characters, padding included, which gives 24.
    EXPECT_EQ(answer["b64Data"].asString().size(), 24u);
}

TEST_F(Caps, CapacityThatCannotBeHadAnswers14) {
#ifdef _WIN32
    GTEST_SKIP() << "no address-space limit to lower on Windows";
#endif
    PluginResponse r;
    {
        AddressSpaceLimit limit;
        ASSERT_TRUE(limit.active());
        r = host->Data("10", CapsBody("-1"));
    }
    EXPECT_EQ(r.body, Answer("10", "14"));
    EXPECT_EQ(OperationCalls().size(), 0u);
}

// An engine built for one-time passwords offers only the 16-bit variant.
class CapsOtpOnly : public EngineOpTest {
protected:
    std::string Variant() const override { return "otp_caps_only"; }
};

// With TPX_GetCapabilities absent, the same request is served by TPX_GetOTPCapabilities. Three
// bytes encode to four characters without padding, hence CgsM.
TEST_F(CapsOtpOnly, TheOtpVariantServesWithASixteenBitLength) {
    sim->script("TPX_GetOTPCapabilities", R"({"rc":0,"out":"0a0b0c"})");
    EXPECT_EQ(host->Data("10", CapsBody("70000")).body,
              R"({"b64Data":"CgsM","fnRetCode":"0","pluginRetCode":"0","success":"true"})");
    Json::Value calls = OperationCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["fn"].asString(), "TPX_GetOTPCapabilities");
    EXPECT_EQ(calls[0]["type"].asUInt(), 3u);
    // 70000 - 65536 = 4464: only the low 16 bits of the capacity fit.
    EXPECT_EQ(calls[0]["io"].asUInt(), 4464u);
}

// Instances on a generation-3 engine.
class Instances : public EngineOpTest {
protected:
    // API 19 answers 13 on a generation-2 engine, as InstancesGen2 shows, so these tests need
    // generation 3 from the load on.
    uint32_t Generation() const override { return kGeneration3; }
    void Configure(Json::Value &settings) const override { settings["OvkPluginLogLevel"] = 1; }
};

// The first request starts the instance and the plug-in keeps its id under the applet name, so the
// second is answered without the engine. The id must be written in full: the six-digit form used
// for result codes would turn 3000000 into 3e+06.
TEST_F(Instances, GetInstanceIdStartsTheInstanceOnceAndReturnsItsId) {
    sim->script("TPX3_StartInstance", R"({"rc":0,"inst":3000000})");
    StderrCapture capture;
    const char *expected =
        R"({"fnRetCode":"0","instanceId":"3000000","pluginRetCode":"0","success":"true"})";
    EXPECT_EQ(host->Data("19", "my.applet").body, expected);
    EXPECT_EQ(host->Data("19", "my.applet").body, expected);
    EXPECT_NE(capture.text().find("[pTPX] GetAppletInstanceId:0, 0\n"), std::string::npos);
    Json::Value starts = OperationCalls();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["fn"].asString(), "TPX3_StartInstance");
    // The body, unparsed, is the applet name.
    EXPECT_EQ(starts[0]["app"].asString(), "my.applet");
    EXPECT_EQ(starts[0]["a"].asUInt(), 0u);
    EXPECT_EQ(starts[0]["b"].asUInt(), 0u);
    EXPECT_FALSE(starts[0]["inst_null"].asBool());
}

TEST_F(Instances, BodyIsTakenAsItIs) {
    host->Data("19", R"({"appname":"x"})");
    Json::Value starts = sim->callsTo("TPX3_StartInstance");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["app"].asString(), R"({"appname":"x"})");
}

// The id 9 that comes with result 5 must not reach the answer, and it must not be cached either,
// so the second request starts the applet again. The engine's 5 is not passed on: both codes are
// 0.
TEST_F(Instances, FailedStartAddsNoIdAndIsTriedAgain) {
    sim->script("TPX3_StartInstance", R"({"rc":5,"inst":9})");
    EXPECT_EQ(host->Data("19", "app").body, Answer("0", "0"));
    EXPECT_EQ(host->Data("19", "app").body, Answer("0", "0"));
    EXPECT_EQ(sim->callsTo("TPX3_StartInstance").size(), 2u);
}

TEST_F(Instances, IdRoundTripsThroughStopInstance) {
    // Ids beyond the signed 32-bit range are written as the stop operation reads them.
    for (uint32_t id : {7u, 1234567u, 2147483647u, 3000000000u, 4294967295u}) {
        // The reset leaves only this round's stop in the records, and the version is set again
        // because the start needs generation 3.
        sim->reset();
        sim->setVersion(kGeneration3);
        // A name of its own for each id keeps the plug-in from answering with the instance it
        // cached in an earlier round.
        std::string app = "app" + std::to_string(id);
        sim->script("TPX3_StartInstance", "{\"rc\":0,\"inst\":" + std::to_string(id) + "}");
        // The text is passed on unchanged, since its form matters: a plain "3000000000", read by
        // the rule the session handles follow, would come back as 2147483647.
        std::string text = host->Data("19", app).json()["instanceId"].asString();
        EXPECT_EQ(host->Data("20", StopBody(text)).json()["pluginRetCode"].asString(), "0");
        Json::Value stops = sim->callsTo("TPX3_StopInstance");
        ASSERT_EQ(stops.size(), 1u) << id;
        EXPECT_EQ(stops[0]["inst"].asUInt(), id) << text;
    }
}

// No instance was started here, so the id goes to the engine without being looked up first. The
// answer repeats the number that was read and not the text sent: "12abc" comes back as "12". An
// engine failure shows in fnRetCode alone.
TEST_F(Instances, StopInstanceCallsTheEngineWithTheGivenId) {
    StderrCapture capture;
    EXPECT_EQ(host->Data("20", StopBody("7")).body,
              R"({"fnRetCode":"0","instanceId":"7","pluginRetCode":"0","success":"true"})");
    EXPECT_NE(capture.text().find("[pTPX] StopInstance:0, 0\n"), std::string::npos);
    sim->script("TPX3_StopInstance", R"({"rc":-1})");
    EXPECT_EQ(host->Data("20", StopBody("12abc")).body,
              R"({"fnRetCode":"4.29497e+09","instanceId":"12","pluginRetCode":"0",)"
              R"("success":"true"})");
    Json::Value stops = OperationCalls();
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[0]["inst"].asUInt(), 7u);
    EXPECT_EQ(stops[1]["inst"].asUInt(), 12u);
}

TEST_F(Instances, StopInstanceWithoutItsKeyAnswers13) {
    for (const std::string &body :
         {Body({{"instanceId", "7"}}), std::string(), std::string("{}"), Body({{"id", "7"}})})
        EXPECT_EQ(host->Data("20", body).body, Answer("10", "13")) << body;
    EXPECT_EQ(OperationCalls().size(), 0u);
}

TEST_F(Instances, StoppedInstanceStaysInTheCache) {
    std::string send =
        Body({{"appname", "app"}, {"sessionhandle", "5"}, {"datatype", "7"}, {"b64data", "AQ=="}});
    sim->script("TPX3_StartInstance", R"({"rc":0,"inst":41})");
    std::string id = host->Data("19", "app").json()["instanceId"].asString();
    ASSERT_EQ(id, "41");
    host->Data("20", StopBody(id));
    // A different id for any further start tells the two outcomes apart: the send would carry 42
    // if the applet had been started again, and carries 41 if the cached id was used.
    sim->script("TPX3_StartInstance", R"({"rc":0,"inst":42})");
    host->Data("5", send);
    Json::Value sends = sim->callsTo("TPX3_SendData");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0]["inst"].asUInt(), 41u) << "the cache still names the stopped instance";
    EXPECT_EQ(sim->callsTo("TPX3_StartInstance").size(), 1u);
}

// A stop that fails and a successful stop of another id must both leave the cached 41 in use. The
// send shows it by its instance, and the single start shows that none was made in between.
TEST_F(Instances, InstanceThatFailedToStopIsKept) {
    std::string send =
        Body({{"appname", "app"}, {"sessionhandle", "5"}, {"datatype", "7"}, {"b64data", "AQ=="}});
    sim->script("TPX3_StartInstance", R"({"rc":0,"inst":41})");
    host->Data("19", "app");
    sim->script("TPX3_StopInstance", R"({"rc":5})");
    host->Data("20", StopBody("41"));
    // Stopping some other id leaves the applet's instance alone as well.
    sim->script("TPX3_StopInstance", R"({"rc":0})");
    host->Data("20", StopBody("40"));
    host->Data("5", send);
    Json::Value sends = sim->callsTo("TPX3_SendData");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0]["inst"].asUInt(), 41u);
    EXPECT_EQ(sim->callsTo("TPX3_StartInstance").size(), 1u);
}

TEST_F(Instances, EndOfProvisioningForgetsTheInstances) {
    host->Data("19", "app");
    host->Data("19", "other");
    // This session ties the API 3 request below to the applet "other", so ending it stops that one
    // instance.
    OpenSession(1, "", "other"); // on the instance just started
    host->Data("3", Body({{"appname", "other"},
                          {"sessionhandle", "1"},
                          {"expenctokenlen", "64"},
                          {"enctokenfilename", "t1"}}));
    ASSERT_EQ(sim->callsTo("TPX3_StopInstance").size(), 1u);
    // Every applet's instance was forgotten, not only the one stopped.
    host->Data("19", "app");
    // Two starts at the top and one for "app" just now; had its instance still been cached, the
    // count would have stayed at 2.
    EXPECT_EQ(sim->callsTo("TPX3_StartInstance").size(), 3u);
}

class InstancesGen2 : public EngineOpTest {};

TEST_F(InstancesGen2, GetInstanceIdNeedsGeneration3) {
    EXPECT_EQ(host->Data("19", "app").body, Answer("10", "13"));
    // The generation queries do not count here, because OperationCalls leaves out TPX_GetVersion.
    EXPECT_EQ(OperationCalls().size(), 0u);
    // Stopping does not depend on the generation.
    EXPECT_EQ(host->Data("20", StopBody("7")).json()["pluginRetCode"].asString(), "0");
}

} // namespace
} // namespace ovk::test
