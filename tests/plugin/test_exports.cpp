// The plug-in's life and its HTTP entry, through the built library.
#include "plugin_fixture.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ovk::test {
namespace {

constexpr const char *kHeaders = "content-Type: text/json\r\n"
                                 "Access-Control-Allow-Origin: *\r\n"
                                 "Access-Control-Allow-Headers: api-key, accept, x-jwstoken\r\n";

class Exports : public PluginTest {};

TEST_F(Exports, InitializeRegistersTheRouteTwice) {
    EXPECT_EQ(host->routes(), std::vector<std::string>{"security/ovk"});
    ASSERT_EQ(host->namedRoutes().size(), 1u);
    EXPECT_EQ(host->namedRoutes()[0].first, "security/ovk");
    EXPECT_EQ(host->namedRoutes()[0].second, "security/ovk");
}

TEST_F(Exports, OptionsAnswersTheHeaderBlockOnly) {
    for (const char *url : {"security/ovk/tpxdata?API=11", "anything", ""}) {
        PluginResponse r = host->Request("OPTIONS", url);
        EXPECT_TRUE(r.result);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers, kHeaders);
        EXPECT_EQ(r.headerLength, 117u);
        EXPECT_FALSE(r.hasBody);
    }
}

TEST_F(Exports, LowerCaseOptionsIsRoutedByItsUrl) {
    PluginResponse r = host->Request("options", "elsewhere");
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.status, 400);
}

TEST_F(Exports, UnknownUrlAnswers400WithHeaderBlockOnly) {
    PluginResponse r = host->Request("GET", "security/other");
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.headerLength, 117u);
    EXPECT_TRUE(r.hasHeaders);
    EXPECT_FALSE(r.hasBody);
}

TEST_F(Exports, HealthLoadsTheSimulatedEngine) {
    PluginResponse r = host->Health();
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"alive":"true","success":"true"})");
    EXPECT_EQ(host->Health().body, R"({"alive":"true","success":"true"})");
}

TEST_F(Exports, DataRouteIsTestedBeforeHealth) {
    PluginResponse r = host->Request("GET", "security/ovk/health/security/ovk/tpxdata?API=16");
    EXPECT_EQ(r.body, R"({"pluginRetCode":"23","success":"true"})");
}

TEST_F(Exports, InvalidDataRequestAnswers400WithMessage) {
    for (const char *url : {"security/ovk/tpxdata?", "security/ovk/tpxdata", "security/ovk/tpxdata?&&&"}) {
        PluginResponse r = host->Request("POST", url);
        EXPECT_FALSE(r.result) << url;
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"msg":"Invalid Request","success":"false"})");
    }
}

TEST_F(Exports, VersionThroughTheWholeRoad) {
    sim->setVersion(3);
    LoadEngine();
    PluginResponse r = host->Data("11");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"fnRetCode":"0","pluginRetCode":"0","success":"true","version":"3"})");
}

TEST_F(Exports, NastyRequestsNeverCrash) {
    LoadEngine();
    std::string big(1 << 20, 'A');
    std::string many = "security/ovk/tpxdata?API=11";
    for (int i = 0; i < 100000; ++i)
        many += "&p" + std::to_string(i) + "=1";
    struct {
        std::string url, body;
    } cases[] = {{"security/ovk/tpxdata?API=5", "{"},
                 {"security/ovk/tpxdata?API=5", std::string("{\"a\0\":\"b\"}", 11)},
                 {"security/ovk/tpxdata?API=5", "{\"appname\":\"" + big + "\"}"},
                 {"security/ovk/tpxdata?=", ""},
                 {many, ""},
                 {"security/ovk/tpxdata?API=99999999999999999999", ""}};
    for (const auto &c : cases) {
        PluginResponse r = host->Request("POST", c.url, "", c.body);
        EXPECT_TRUE(r.status == 200 || r.status == 400);
        EXPECT_TRUE(r.json().isObject()) << r.body.substr(0, 100);
    }
}

TEST_F(Exports, FreeMemAcceptsNull) {
    auto freeMem = reinterpret_cast<FreeMemFn>(dlsym(host->library(), "FreeMem"));
    ASSERT_NE(freeMem, nullptr);
    EXPECT_TRUE(freeMem(nullptr));
}

TEST_F(Exports, FinalizeTwiceAndRequestsAfterwards) {
    LoadEngine();
    host->Finalize();
    host->Finalize();
    // A later request creates a fresh handler on demand.
    EXPECT_EQ(host->Health().body, R"({"alive":"true","success":"true"})");
}

TEST_F(Exports, ConcurrentRequestsAreSerialised) {
    LoadEngine();
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                PluginResponse r = i % 2 ? host->Health() : host->Data("11");
                if (r.status != 200)
                    ++bad;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

class NotInitialized : public PluginTest {
protected:
    bool InitializeOnSetUp() const override { return false; }
};

TEST_F(NotInitialized, HealthBeforeInitializeCreatesTheHandler) {
    EXPECT_EQ(host->Health().body, R"({"alive":"true","success":"true"})");
}

TEST_F(NotInitialized, RefusedRouteStillRegistersTheNamedRoute) {
    host->registerRouteResult = false;
    EXPECT_FALSE(host->Initialize());
    EXPECT_EQ(host->routes().size(), 1u);
    EXPECT_EQ(host->namedRoutes().size(), 1u);
}

class NoEngine : public PluginTest {
protected:
    void Configure(Json::Value &settings) const override { settings.removeMember("FILELOCALE"); }
};

TEST_F(NoEngine, HealthSaysFalseAndOperationsAnswer10) {
    EXPECT_EQ(host->Health().body, R"({"alive":"true","success":"false"})");
    EXPECT_EQ(host->Data("0").body, R"({"fnRetCode":"10","pluginRetCode":"10","success":"true"})");
}

TEST(ExportTable, OnlyTheEightEntryPointsAreExported) {
    std::string cmd = std::string("nm -D --defined-only ") + OVK_PLUGIN_PATH;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        std::string addr, type, name;
        in >> addr >> type >> name;
        if (type == "T" || type == "D" || type == "B" || type == "W")
            names.insert(name);
    }
    pclose(p);
    std::set<std::string> allowed{"Initialize",      "Finalize",
                                  "ProcessRequest",  "AuthenticateToken",
                                  "FreeMem",         "WampConnectionInitialize",
                                  "WampConnectionFinalize", "WampMessageReceive"};
    for (const auto &n : names)
        EXPECT_TRUE(allowed.count(n)) << "unexpected export " << n;
    for (const char *core : {"Initialize", "Finalize", "ProcessRequest", "FreeMem"})
        EXPECT_TRUE(names.count(core)) << core;
}

} // namespace
} // namespace ovk::test
