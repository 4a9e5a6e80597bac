// Allocation failure swept over one call of each kind through the built library: for
// N = 1, 2, ... the Nth allocation of the call fails, until a call needs fewer than N.
// Whatever fails, the call answers as a memory shortage is answered ("14" or "13" in
// the body, 400, 403, or no WAMP reply), leaves none of its memory behind, and the
// same call made right after, with memory to spare, gets the full answer again.
#include "failing_allocator.h"
#include "plugin_fixture.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <dlfcn.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ovk::test {
namespace {

constexpr const char *kHeaders = "content-Type: text/json\r\n"
                                 "Access-Control-Allow-Origin: *\r\n"
                                 "Access-Control-Allow-Headers: api-key, accept, x-jwstoken\r\n";
constexpr uint64_t kConnection = 0x51;
// No call of these needs more allocations than this; a sweep that gets here is stuck.
constexpr uint64_t kMaxSweep = 20000;

// What the host received from one call, copied after the window closed.
struct Answer {
    bool result = false;
    uint16_t status = 0;
    bool hasHeaders = false;
    std::string headers;
    uint32_t headerLength = 0;
    bool hasBody = false;
    std::string body;
};

std::mutex g_sentMutex;
std::vector<std::string> g_sent;

bool RegisterRoute(uint64_t, const char *) {
    return true;
}
bool RegisterNamedRoute(uint64_t, const char *, const char *) {
    return true;
}
// The host's own bookkeeping is not the plug-in's: it neither counts nor fails.
bool SendWampMessage(uint64_t, uint64_t, uint32_t length, const char *text) {
    AllocationWindowPause pause;
    std::lock_guard<std::mutex> lock(g_sentMutex);
    g_sent.emplace_back(text ? text : "", text ? length : 0);
    return true;
}

std::vector<std::string> TakeSent() {
    std::lock_guard<std::mutex> lock(g_sentMutex);
    std::vector<std::string> sent;
    sent.swap(g_sent);
    return sent;
}

std::map<std::string, std::string> Members(const std::string &body) {
    Json::Value root;
    Json::Reader reader(Json::Features::strictMode());
    std::map<std::string, std::string> out;
    if (!reader.parse(body, root) || !root.isObject())
        return out;
    for (const std::string &name : root.getMemberNames())
        out[name] = root[name].isString() ? root[name].asString() : "(not a string)";
    return out;
}

class AllocationFailure : public PluginTest {
protected:
    bool InitializeOnSetUp() const override { return false; }

    void SetUp() override {
        PluginTest::SetUp();
        HostServices services{};
        services.RegisterRoute = &RegisterRoute;
        services.RegisterNamedRoute = &RegisterNamedRoute;
        services.SendWampMessage = &SendWampMessage;
        ASSERT_TRUE(host->InitializeWith(services));
        m_processRequest = Export<ProcessRequestFn>("ProcessRequest");
        m_authenticateToken = Export<ProcessRequestFn>("AuthenticateToken");
        m_freeMem = Export<FreeMemFn>("FreeMem");
        m_wampReceive = Export<WampMessageReceiveFn>("WampMessageReceive");
        ASSERT_TRUE(host->WampInitialize(kConnection));
        LoadEngine();
        TakeSent();
    }

    template <typename Fn> Fn Export(const char *name) {
        void *symbol = dlsym(host->library(), name);
        EXPECT_NE(symbol, nullptr) << name;
        return reinterpret_cast<Fn>(symbol);
    }

    // One call of fn (ProcessRequest or AuthenticateToken) with only raw out-arguments
    // inside the window; failAt 0 fails nothing.
    Answer Call(ProcessRequestFn fn, const std::string &url, const std::string &body,
                uint64_t failAt, AllocationWindowResult &window, const std::string &headers = "") {
        Answer a;
        char *headerBlock = nullptr, *responseBody = nullptr;
        uint32_t responseLength = 0;
        OpenAllocationWindow(failAt);
        a.result = fn("POST", url.c_str(), headers.c_str(), static_cast<uint32_t>(body.size()),
                      reinterpret_cast<const uint8_t *>(body.data()), &a.status, &a.headerLength,
                      &headerBlock, &responseLength, &responseBody);
        window = CloseAllocationWindow();
        if (headerBlock) {
            a.hasHeaders = true;
            a.headers = headerBlock;
            m_freeMem(headerBlock);
        }
        if (responseBody) {
            a.hasBody = true;
            a.body.assign(responseBody, responseLength);
            m_freeMem(responseBody);
        }
        return a;
    }

    std::vector<std::string> Receive(const std::string &message, uint64_t failAt,
                                     AllocationWindowResult &window) {
        OpenAllocationWindow(failAt);
        m_wampReceive(kConnection, static_cast<uint32_t>(message.size()), message.data());
        window = CloseAllocationWindow();
        return TakeSent();
    }

    // Runs the sweep: attempt(n) makes the call with allocation n failing and checks its
    // answer; usable() makes it once more with nothing failing and checks the full answer.
    void Sweep(const std::string &what,
               const std::function<AllocationWindowResult(uint64_t)> &attempt,
               const std::function<void()> &usable) {
        usable(); // first-use state (static tables, the engine's records) is not a leak
        sim->reset();
        uint64_t n = 1;
        for (;; ++n) {
            SCOPED_TRACE(what + ", allocation " + std::to_string(n) + " failing");
            AllocationWindowResult window = attempt(n);
            // The engine's call records are made inside the window too; drop them first.
            sim->reset();
            EXPECT_EQ(LiveWindowBlocks(), 0u) << "memory of the failed call was left behind";
            ForgetWindowBlocks();
            usable();
            sim->reset();
            if (::testing::Test::HasFailure() || !window.failed || n >= kMaxSweep)
                break;
        }
        EXPECT_GT(n, 1u) << what << " allocated nothing";
        EXPECT_LT(n, kMaxSweep) << what << " never got through";
    }

    // A data request: under failure 200 with a flat body whose codes tell the shortage,
    // or 400 with the allocator's message or no body; otherwise the full answer. after,
    // when given, runs after every call, so that what a call keeps on purpose can be
    // given back before the blocks are counted.
    void SweepDataRequest(const std::string &what, const std::string &url, const std::string &body,
                          const std::function<void()> &script, const std::string &headers = "",
                          const std::function<void()> &after = {}) {
        script();
        AllocationWindowResult unused;
        const Answer full = Call(m_processRequest, url, body, 0, unused, headers);
        if (after)
            after();
        ASSERT_EQ(full.status, 200);
        const std::map<std::string, std::string> fullMembers = Members(full.body);
        ASSERT_EQ(fullMembers.at("pluginRetCode"), "0") << full.body;
        auto usable = [&] {
            script();
            Answer again = Call(m_processRequest, url, body, 0, unused, headers);
            if (after)
                after();
            EXPECT_EQ(again.status, 200);
            EXPECT_EQ(again.body, full.body);
        };
        auto attempt = [&](uint64_t n) {
            script();
            AllocationWindowResult window;
            Answer a = Call(m_processRequest, url, body, n, window, headers);
            if (after)
                after();
            EXPECT_EQ(a.result, a.status == 200);
            if (a.hasHeaders) {
                EXPECT_EQ(a.headers, kHeaders);
                EXPECT_EQ(a.headerLength, 117u);
            }
            if (a.status == 400) {
                if (a.hasBody) {
                    EXPECT_EQ(a.body, R"({"msg":"bad allocation","success":"false"})");
                }
                return window;
            }
            EXPECT_EQ(a.status, 200);
            std::map<std::string, std::string> members = Members(a.body);
            const std::string code = members["pluginRetCode"];
            if (a.body == full.body) {
                // Only an allocation whose failure the plug-in could live without.
            } else if (a.body ==
                       R"({"msg":"TPX OP Failed","pluginRetCode":"","success":"false"})") {
                // The dispatcher's own answer to a failure outside the operation.
            } else if (code == "14" || code == "13") {
                EXPECT_EQ(members["success"], "true") << a.body;
            } else {
                // The engine itself ran out: its own failure code, reported as such.
                EXPECT_EQ(code, "0") << a.body;
                EXPECT_EQ(members["fnRetCode"], "1") << a.body;
                for (const auto &m : members)
                    EXPECT_TRUE(fullMembers.count(m.first)) << a.body;
            }
            return window;
        };
        Sweep(what, attempt, usable);
    }

    ProcessRequestFn m_processRequest = nullptr;
    ProcessRequestFn m_authenticateToken = nullptr;
    FreeMemFn m_freeMem = nullptr;
    WampMessageReceiveFn m_wampReceive = nullptr;
};

TEST_F(AllocationFailure, DataRequestSendingBytes) {
    SweepDataRequest("send data", "security/ovk/tpxdata?API=5",
                     R"({"appname":"x","sessionhandle":"1","datatype":"521","b64data":"QUJDRA=="})",
                     [] {});
}

TEST_F(AllocationFailure, DataRequestReceivingBytes) {
    SweepDataRequest(
        "receive data", "security/ovk/tpxdata?API=6",
        R"({"appname":"x","sessionhandle":"1","datatype":"7","expdatalen":"64"})",
        [this] { sim->script("TPX_ReceiveData", R"({"rc":0,"out":"00112233445566778899"})"); });
}

TEST_F(AllocationFailure, DataRequestForAOneTimePassword) {
    SweepDataRequest(
        "one-time password", "security/ovk/tpxdata?API=15",
        R"({"appname":"x","sessionhandle":"1","expotplen":"8","expenctokenlen":"16",)"
        R"("b64vendordata":"dmVuZG9y","b64tokendata":"dG9rZW4="})",
        [this] { sim->script("TPX_GetOTP", R"({"rc":0,"out":"313233343536","out2":"aabbcc"})"); });
}

// The start remembers the session with the caller's origin (long enough to need memory
// of its own); a shortage there must leave no leak. Ending the session after each call
// (an end the engine answers 0, so the session no longer counts against the caller)
// gives back what a started session keeps.
TEST_F(AllocationFailure, DataRequestStartingAProvisioningSession) {
    const std::string origin = "Origin: https://a-rather-long-origin.example\r\n";
    SweepDataRequest(
        "start provisioning", "security/ovk/tpxdata?API=2", R"({"appname":"x"})",
        [this] { sim->script("TPX_StartProvisioning", R"({"rc":0,"sess":7})"); }, origin,
        [&] {
            sim->script("TPX_EndProvisioning", R"({"rc":0,"len":0})");
            AllocationWindowResult unused;
            Call(m_processRequest, "security/ovk/tpxdata?API=3",
                 R"({"appname":"x","sessionhandle":"7","expenctokenlen":"0"})", 0, unused, origin);
        });
}

TEST_F(AllocationFailure, WampMessages) {
    auto refusal = [](const char *type, const char *id) {
        return std::string("[ 8, ") + type + ", " + id +
               R"(, { } , "wamp.error.unable_to_parse_message" ] )";
    };
    struct Case {
        std::string message, reply, type, id;
    } cases[] = {
        {R"([32,7,{},"t"])", "[33,7,7814135367]", "32", "7"},
        {R"([48,9,{},"demo/simple",["a"]])", R"([ 50, 9, { } , [ "Hey THere" ] ] )", "48", "9"},
        {"[34,8,7814135367]", "[35,8]", "34", "8"},
    };
    for (const Case &c : cases) {
        auto usable = [&] {
            AllocationWindowResult unused;
            std::vector<std::string> sent = Receive(c.message, 0, unused);
            ASSERT_EQ(sent.size(), 1u) << c.message;
            EXPECT_EQ(sent[0], c.reply);
        };
        // Dropped, answered in full, refused as unreadable (with the id if it was read),
        // or, when even the refusal cannot be built, the empty text.
        const std::set<std::string> allowed{c.reply, refusal(c.type.c_str(), c.id.c_str()),
                                            refusal(c.type.c_str(), "0"), ""};
        auto attempt = [&](uint64_t n) {
            AllocationWindowResult window;
            std::vector<std::string> sent = Receive(c.message, n, window);
            EXPECT_LE(sent.size(), 1u);
            if (!sent.empty()) {
                EXPECT_TRUE(allowed.count(sent[0])) << "reply " << sent[0];
            }
            return window;
        };
        Sweep(c.message, attempt, usable);
    }
}

TEST_F(AllocationFailure, AccessTokenRequest) {
    const std::string body = R"({"cap":["security/ovk"],"password":"mosbyrek","who":"page"})";
    auto usable = [&] {
        AllocationWindowResult unused;
        Answer a = Call(m_authenticateToken, "token", body, 0, unused);
        EXPECT_EQ(a.status, 200);
        EXPECT_TRUE(a.result);
        EXPECT_EQ(a.body.rfind(R"({"accessToken":")", 0), 0u) << a.body;
    };
    auto attempt = [&](uint64_t n) {
        AllocationWindowResult window;
        Answer a = Call(m_authenticateToken, "token", body, n, window);
        if (a.hasHeaders) {
            EXPECT_EQ(a.headers, kHeaders);
        }
        if (a.status == 403) {
            EXPECT_FALSE(a.result);
            EXPECT_FALSE(a.hasBody) << "a refusal carries no body";
        } else {
            EXPECT_EQ(a.status, 200);
            EXPECT_TRUE(a.result);
            std::map<std::string, std::string> members = Members(a.body);
            EXPECT_EQ(members.size(), 3u) << a.body;
            EXPECT_FALSE(members["accessToken"].empty()) << a.body;
        }
        return window;
    };
    Sweep("access token", attempt, usable);
}

} // namespace
} // namespace ovk::test
