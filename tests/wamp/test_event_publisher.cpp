// Event publication: the EVENT text and its log line, shown on the module itself, and
// the subscription state that decides whether an engine event reaches the page, shown
// through the built library with events from the simulated engine's own thread.
#include "wamp/event_publisher.h"

#include "common/debug_log.h"
#include "plugin_fixture.h"
#include "stderr_capture.h"
#include "wamp/json_text.h"
#include "wamp/wamp_sender.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <mutex>
#include <string>
#include <vector>

namespace ovk::test {
namespace {

// The module's own state, as the plug-in's WAMP side would leave it.
class Publisher : public ::testing::Test {
protected:
    static constexpr uint64_t kHost = 0xABCDEF;
    static constexpr uint64_t kConnection = 5;

    void SetUp() override {
        Sent().clear();
        g_host.store(kHost);
        g_sendWampMessage.store(&Record);
        g_wampConnection.store(kConnection);
        g_wampSubscribed.store(true);
        g_logEnabled.store(true);
    }
    void TearDown() override {
        g_sendWampMessage.store(nullptr);
        g_wampSubscribed.store(false);
        g_wampConnection.store(0);
        g_logEnabled.store(false);
    }

    static std::vector<WampSent> &Sent() {
        static std::vector<WampSent> sent;
        return sent;
    }
    static bool Record(uint64_t host, uint64_t connection, uint32_t length, const char *text) {
        Sent().push_back(WampSent{host, connection, std::string(text, length), length});
        // The text is handed over zero-terminated.
        EXPECT_EQ(text[length], '\0');
        return false; // the result is not looked at
    }
};

TEST_F(Publisher, SubscribedEventIsSentAsOneEventMessage) {
    const struct {
        const char *event;
        const char *data;
        const char *text;
    } cases[] = {
        {"nfcevent:1", "QUJD", R"([36,7814135367,1,{},["nfcevent:1","QUJD"]])"},
        {"nfcevent:2", "", R"([36,7814135367,1,{},["nfcevent:2",""]])"},
        {"nfcevent:100", "AAEAAGQBAw==", R"([36,7814135367,1,{},["nfcevent:100","AAEAAGQBAw=="]])"},
    };
    for (const auto &c : cases) {
        Sent().clear();
        StderrCapture capture;
        ovkplug_EventCbFunc("app", 10, c.event, c.data);
        ASSERT_EQ(Sent().size(), 1u) << c.event;
        EXPECT_EQ(Sent()[0].text, c.text);
        EXPECT_EQ(Sent()[0].length, std::string(c.text).size());
        EXPECT_EQ(Sent()[0].host, kHost);
        EXPECT_EQ(Sent()[0].connection, kConnection);
        EXPECT_NE(
            capture.text().find(std::string("] [TpxReq] OVKPLUG - ovkplug_EventCbFunc - data ") +
                                c.text + ", sessionid 5"),
            std::string::npos)
            << capture.text();
    }
}

TEST_F(Publisher, WithoutSubscriptionNothingIsBuiltLoggedOrSent) {
    g_wampSubscribed.store(false);
    StderrCapture capture;
    ovkplug_EventCbFunc("app", 10, "nfcevent:1", "QUJD");
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(capture.text(), "");
}

TEST_F(Publisher, TargetIsTheConnectionAtTheMomentOfTheEvent) {
    StderrCapture capture;
    ovkplug_EventCbFunc("app", 10, "nfcevent:1", "QUJD");
    g_wampConnection.store(0xFFFFFFFFFFFFFFFFULL);
    ovkplug_EventCbFunc("app", 10, "nfcevent:1", "QUJD");
    ASSERT_EQ(Sent().size(), 2u);
    EXPECT_EQ(Sent()[0].connection, kConnection);
    EXPECT_EQ(Sent()[1].connection, 0xFFFFFFFFFFFFFFFFULL);
    // The handle is logged as the signed number the log format reads.
    EXPECT_NE(capture.text().find(", sessionid -1"), std::string::npos);
}

TEST_F(Publisher, MissingHostServiceIsNeverCalled) {
    g_sendWampMessage.store(nullptr);
    StderrCapture capture;
    ovkplug_EventCbFunc("app", 10, "nfcevent:1", "QUJD");
    ovkplug_EventCbFunc(nullptr, 0, nullptr, nullptr);
    EXPECT_TRUE(Sent().empty());
}

TEST(JsonToText, IsCompactWithoutEndingLineFeed) {
    Json::Value array(Json::arrayValue);
    array.append(33);
    array.append(5);
    array.append(static_cast<Json::Int64>(7814135367LL));
    EXPECT_EQ(JsonToText(array), "[33,5,7814135367]");
    Json::Value object(Json::objectValue);
    object["b"] = "x y";
    object["a"] = Json::Value(Json::arrayValue);
    object["B"] = true;
    EXPECT_EQ(JsonToText(object), R"({"B":true,"a":[],"b":"x y"})");
    EXPECT_EQ(JsonToText(Json::Value("line\nfeed")), R"("line\nfeed")");
}

// Through the built library: NFC events enabled for one applet, a WAMP connection,
// and card events from the simulated engine's thread.
class PublishedEvents : public PluginTest {
protected:
    static constexpr const char *kApp = "a7c20f94b31e4d58816f2e09cd47b3a2";
    static constexpr uint64_t kConnection = 900;
    static constexpr const char *kCardDetected =
        R"([36,7814135367,1,{},["nfcevent:1","AAEAAAEAAA=="]])";

    void SetUp() override {
        PluginTest::SetUp();
        LoadEngine();
        ASSERT_EQ(host->Data("21", std::string("{\"appname\":\"") + kApp + "\"}")
                      .json()["pluginRetCode"]
                      .asString(),
                  "0");
        ASSERT_TRUE(host->WampInitialize(kConnection));
    }

    void Say(const std::string &message, uint64_t connection = kConnection) {
        host->WampReceive(connection, message);
    }

    // The EVENT messages one card-detect event produces.
    std::vector<WampSent> EventsOfOneCard() {
        host->clearWampSent();
        EXPECT_TRUE(sim->emitEvent(kApp, {0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00}, true));
        return host->wampSent();
    }
};

TEST_F(PublishedEvents, OnlyASubscribedConnectionGetsEvents) {
    EXPECT_TRUE(EventsOfOneCard().empty());

    Say(R"([32,7,{},"com.example.nfc"])");
    std::vector<WampSent> sent = EventsOfOneCard();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, kCardDetected);
    EXPECT_EQ(sent[0].connection, kConnection);
    EXPECT_EQ(sent[0].host, host->handle());

    // Repeated subscriptions share the one subscription: still one EVENT per event.
    Say(R"([32,8,{},"other.topic"])");
    EXPECT_EQ(EventsOfOneCard().size(), 1u);
}

TEST_F(PublishedEvents, EachWayOfLeavingStopsEvents) {
    const struct {
        const char *name;
        const char *message; // sent on the subscribed connection
    } leaves[] = {
        {"UNSUBSCRIBE", "[34,8,7814135367]"},
        {"UNSUBSCRIBE with an unreadable id", R"([34,"x"])"},
        {"GOODBYE", R"([6,{},"wamp.close.normal"])"},
    };
    for (const auto &leave : leaves) {
        Say(R"([32,7,{},"t"])");
        ASSERT_EQ(EventsOfOneCard().size(), 1u) << leave.name;
        Say(leave.message);
        EXPECT_TRUE(EventsOfOneCard().empty()) << leave.name;
    }
}

TEST_F(PublishedEvents, OtherConnectionsNeitherSubscribeNorUnsubscribe) {
    Say(R"([32,7,{},"t"])", kConnection + 1);
    EXPECT_TRUE(EventsOfOneCard().empty());
    Say(R"([32,7,{},"t"])");
    Say("[34,8]", kConnection + 1);
    Say(R"([6,{},"x"])", kConnection + 1);
    host->WampFinalize(kConnection + 1);
    EXPECT_EQ(EventsOfOneCard().size(), 1u);
}

TEST_F(PublishedEvents, EventsFollowTheLatestConnection) {
    Say(R"([32,7,{},"t"])");
    constexpr uint64_t kNewer = 901;
    ASSERT_TRUE(host->WampInitialize(kNewer));
    std::vector<WampSent> sent = EventsOfOneCard();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].connection, kNewer);
    EXPECT_EQ(sent[0].text, kCardDetected);
    // The older connection closing changes nothing for the newer one.
    host->WampFinalize(kConnection);
    EXPECT_EQ(EventsOfOneCard().size(), 1u);
}

TEST_F(PublishedEvents, ClosingTheServedConnectionEndsItsSubscription) {
    Say(R"([32,7,{},"t"])");
    host->WampFinalize(kConnection);
    EXPECT_TRUE(EventsOfOneCard().empty());
    // A page on the next connection gets events only once it subscribes itself.
    constexpr uint64_t kNext = 902;
    ASSERT_TRUE(host->WampInitialize(kNext));
    EXPECT_TRUE(EventsOfOneCard().empty());
    Say(R"([32,1,{},"t"])", kNext);
    EXPECT_EQ(EventsOfOneCard().size(), 1u);
}

} // namespace
} // namespace ovk::test
