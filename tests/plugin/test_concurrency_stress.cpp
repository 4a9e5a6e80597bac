// Shared state under concurrent use: card events from the simulated engine's threads,
// data and health requests, and WAMP traffic on two connections, all at once for a
// bounded time. Built with ThreadSanitizer this is the proof that the applet name, the
// event forward, the subscription flag, the connection handle and the log switch are
// shared without races; in every build it checks that no message comes out torn.
#include "common/debug_log.h"
#include "engine/nfc_events.h"
#include "plugin/plugin_state.h"
#include "plugin_fixture.h"
#include "stderr_capture.h"
#include "wamp/event_publisher.h"
#include "wamp/wamp_sender.h"
#include "wamp/wamp_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace ovk::test {
namespace {

constexpr const char *kApp = "a7c20f94b31e4d58816f2e09cd47b3a2";
constexpr const char *kOtherApp = "C41A0B7E93D24F58A6E1B3C07D952F1A";
constexpr uint64_t kFirst = 1;
constexpr uint64_t kSecond = 2;
// Long enough for many interleavings, short enough for every test run.
constexpr std::chrono::milliseconds kStressTime{3000};
// Between rounds of one thread: keeps the recorded traffic and the log to a few
// megabytes while the threads still overlap all the time.
constexpr std::chrono::microseconds kPause{50};

std::string AppBody(const char *app) {
    return std::string("{\"appname\":\"") + app + "\"}";
}

class ConcurrencyStress : public PluginTest {
protected:
    // The log on: the event thread reads the global switch on every line.
    void Configure(Json::Value &settings) const override { settings["OvkPluginLogLevel"] = 1; }

    // Runs body in a loop on its own thread until the stress time is over; returns the
    // number of rounds.
    static std::thread Loop(const std::atomic<bool> &stop, std::atomic<long> &rounds,
                            std::function<void(long)> body) {
        return std::thread([&stop, &rounds, body] {
            for (long i = 0; !stop.load(); ++i) {
                body(i);
                rounds.fetch_add(1);
                std::this_thread::sleep_for(kPause);
            }
        });
    }
};

TEST_F(ConcurrencyStress, EventsRequestsAndWampTrafficAtOnce) {
    StderrCapture capture; // the log is on and busy; race reports are looked for below
    LoadEngine();
    ASSERT_EQ(host->Data("21", AppBody(kApp)).json()["pluginRetCode"].asString(), "0");
    ASSERT_TRUE(host->WampInitialize(kFirst));

    const std::vector<std::vector<uint8_t>> blocks = {
        {0, 1, 0, 0, 1, 0, 0}, {0, 1, 0, 0, 4, 0x1A, 0x05}, {0, 1, 0, 0, 100, 1, 3},
        {0, 2, 0, 0, 1, 0, 0}, {0, 1, 1, 0, 1, 0, 0},       {0, 1, 0, 0, 2},
    };
    const char *apps[] = {kApp, kOtherApp};

    std::atomic<bool> stop{false};
    std::atomic<long> events{0}, requests{0}, wampFirst{0}, wampSecond{0};
    std::vector<std::thread> threads;
    threads.push_back(Loop(stop, events, [&](long i) {
        // False while neither applet is registered with the engine: that is fine.
        sim->emitEvent(apps[i % 2], blocks[static_cast<std::size_t>(i) % blocks.size()], true);
    }));
    threads.push_back(Loop(stop, requests, [&](long i) {
        switch (i % 6) {
        case 0:
            host->Data("21", AppBody(kApp));
            break;
        case 1:
            host->Data("11");
            break;
        case 2:
            host->Health();
            break; // rewrites the event forward
        case 3:
            host->Data("21", AppBody(kOtherApp));
            break;
        case 4:
            host->Data("22", AppBody(kOtherApp));
            break;
        default:
            host->Data("22", AppBody(kApp));
            break;
        }
    }));
    threads.push_back(Loop(stop, wampFirst, [&](long i) {
        switch (i % 5) {
        case 0:
            host->WampReceive(kFirst, R"([32,7,{},"nfc"])");
            break;
        case 1:
            host->WampReceive(kFirst, R"([48,9,{},"demo/simple",["a"]])");
            break;
        case 2:
            host->WampReceive(kFirst, "[34,8,7814135367]");
            break;
        case 3:
            host->WampReceive(kFirst, R"([32,10,{},"nfc"])");
            break;
        default:
            host->WampReceive(kFirst, R"([6,{},"wamp.close.normal"])");
            break;
        }
    }));
    threads.push_back(Loop(stop, wampSecond, [&](long i) {
        switch (i % 6) {
        case 0:
            host->WampInitialize(kSecond);
            break;
        case 1:
            host->WampReceive(kSecond, R"([32,11,{},"nfc"])");
            break;
        case 2:
            host->WampReceive(kSecond, "[16,3,{},\"t\"]");
            break;
        case 3:
            host->WampInitialize(kFirst);
            break;
        case 4:
            host->WampFinalize(kSecond);
            break;
        default:
            host->WampReceive(kSecond, "[34,12]");
            break;
        }
    }));
    std::this_thread::sleep_for(kStressTime);
    stop.store(true);
    for (std::thread &t : threads)
        t.join();

    EXPECT_GT(events.load(), 0);
    EXPECT_GT(requests.load(), 0);
    EXPECT_GT(wampFirst.load(), 0);
    EXPECT_GT(wampSecond.load(), 0);

    // Every message is whole and one of the texts the traffic can produce.
    const std::regex whole(
        R"(\[33,(7|10|11),7814135367\])"
        R"(|\[35,(8|12)\])"
        R"(|\[ 50, 9, \{ \} , \[ "Hey THere" \] \] )"
        R"(|\[ 8, 16, 3, \{ \} , "wamp\.error\.message_type_not_supported" \] )"
        R"re(|\[36,7814135367,1,\{\},\["nfcevent:(1|4|100|2)","[A-Za-z0-9+/]+=*"\]\])re");
    long published = 0;
    for (const WampSent &sent : host->wampSent()) {
        EXPECT_TRUE(std::regex_match(sent.text, whole)) << sent.text;
        EXPECT_EQ(sent.length, sent.text.size());
        EXPECT_TRUE(sent.connection == kFirst || sent.connection == kSecond) << sent.connection;
        if (sent.text.rfind("[36,", 0) == 0)
            ++published;
    }
    std::cout << "rounds: events " << events << ", requests " << requests << ", wamp " << wampFirst
              << " + " << wampSecond << "; events published " << published << "\n";

    // Calm again: the state is consistent and works as before.
    ASSERT_EQ(host->Data("21", AppBody(kApp)).json()["pluginRetCode"].asString(), "0");
    host->WampInitialize(kFirst);
    host->WampReceive(kFirst, R"([32,1,{},"nfc"])");
    host->clearWampSent();
    ASSERT_TRUE(sim->emitEvent(kApp, blocks[0], true));
    ASSERT_EQ(host->wampSent().size(), 1u);
    EXPECT_EQ(host->wampSent()[0].text, R"([36,7814135367,1,{},["nfcevent:1","AAEAAAEAAA=="]])");
    EXPECT_EQ(host->wampSent()[0].connection, kFirst);

    // Race reports went to the captured standard error; bring them to light.
    std::string log = capture.text();
    std::size_t report = log.find("WARNING: ThreadSanitizer");
    EXPECT_EQ(report, std::string::npos)
        << log.substr(report == std::string::npos ? 0 : report, 8000);
}

// The event path and the WAMP path must never wait for the request lock: an engine may
// call back from inside a request, on the request's thread or another. Shown on the
// plug-in's own modules with the lock held by this thread.
bool RecordNothing(uint64_t, uint64_t, uint32_t, const char *) {
    return true;
}

TEST(EventPath, NeverWaitsForTheRequestLock) {
    g_host.store(1);
    g_sendWampMessage.store(&RecordNothing);
    g_wampConnection.store(kFirst);
    g_wampSubscribed.store(true);
    g_engineEventForward.store(&ovkplug_EventCbFunc);
    ASSERT_TRUE(g_nfcAppName.Store(kApp));
    const uint8_t block[] = {0, 1, 0, 0, 1, 0, 0};

    std::unique_lock<std::mutex> requestLock(g_requestMutex);
    std::future<void> done = std::async(std::launch::async, [&block] {
        NFCEventCBFunc(kApp, sizeof block, block);
        const std::string subscribe = R"([32,7,{},"nfc"])";
        const std::string unsubscribe = "[34,8]";
        HandleWampMessage(kFirst, subscribe.c_str(), static_cast<uint32_t>(subscribe.size()));
        HandleWampMessage(kFirst, unsubscribe.c_str(), static_cast<uint32_t>(unsubscribe.size()));
    });
    // A generous bound: it only decides when to give up on a deadlock.
    bool finished = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    requestLock.unlock();
    done.wait();
    EXPECT_TRUE(finished) << "the event or WAMP path waited for the request lock";

    g_nfcAppName.Clear();
    g_engineEventForward.store(nullptr);
    g_sendWampMessage.store(nullptr);
    g_wampSubscribed.store(false);
}

// Health requests on the plug-in's own modules (not the loaded library): once one has loaded
// the engine with the log off, the next do not wait for a request holding the lock, and
// after Finalize they take it again.
class HealthPath : public PluginTest {
protected:
    static std::string Health() {
        uint16_t status = 0;
        uint32_t headerLength = 0, bodyLength = 0;
        char *headers = nullptr, *body = nullptr;
        ::ProcessRequest("GET", "/security/ovk/health", "", 0, nullptr, &status, &headerLength,
                         &headers, &bodyLength, &body);
        std::string text = body ? std::string(body, bodyLength) : std::string();
        ::FreeMem(headers);
        ::FreeMem(body);
        return std::to_string(status) + " " + text;
    }
    // Whether Health() finishes within wait while this thread holds the request lock.
    static bool FinishesUnderTheLock(std::string &answer, std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> requestLock(g_requestMutex);
        std::future<std::string> done = std::async(std::launch::async, &HealthPath::Health);
        bool finished = done.wait_for(wait) == std::future_status::ready;
        requestLock.unlock();
        answer = done.get();
        return finished;
    }
};

TEST_F(HealthPath, LoadedEngineAnswersWithoutTheRequestLock) {
    const std::string ok = R"(200 {"alive":"true","success":"true"})";
    ASSERT_EQ(Health(), ok); // loads the engine, under the lock
    std::string answer;
    // A generous bound: it only decides when to give up on a request that waits.
    EXPECT_TRUE(FinishesUnderTheLock(answer, std::chrono::seconds(60)))
        << "a health request waited for the request lock";
    EXPECT_EQ(answer, ok);
    ::Finalize();
    std::string after;
    // Held up for as long as the lock is held; a short look shows it waits.
    EXPECT_FALSE(FinishesUnderTheLock(after, std::chrono::milliseconds(200)))
        << "after Finalize health must load the engine again";
    EXPECT_EQ(after, ok);
    ::Finalize();
}

} // namespace
} // namespace ovk::test
