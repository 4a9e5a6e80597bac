/*
 * Checks which Origin and Host values the host accepts. An OriginPolicy combines the configured
 * origins with the host's own, which it derives from the listen address, the port and a
 * LoopbackHold saying which loopback addresses the host really has. OriginsNotHeld gives the
 * reverse, the loopback origins lost because another program may answer there.
 */
#include "host/admission/origin_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace ovkhost {
namespace {

constexpr LoopbackHold kBoth{true, true};

TEST(OriginPolicy, OwnOriginsAlwaysConfiguredOnesExactly) {
    OriginPolicy policy({"https://bank.example"}, "127.0.0.1", 8080, true, kBoth);
    EXPECT_TRUE(policy.AllowsOrigin("http://127.0.0.1:8080"));
    EXPECT_TRUE(policy.AllowsOrigin("http://localhost:8080"));
    EXPECT_TRUE(policy.AllowsOrigin("https://bank.example"));
    // Configured origins are compared as text: 443 is the default port of https, yet writing it
    // out makes another origin. A different scheme fails in the same way.
    EXPECT_FALSE(policy.AllowsOrigin("https://bank.example:443"));
    EXPECT_FALSE(policy.AllowsOrigin("http://bank.example"));
    EXPECT_FALSE(policy.AllowsOrigin("http://127.0.0.1:8081"));
    EXPECT_FALSE(policy.AllowsOrigin("https://127.0.0.1:8080"));
    EXPECT_FALSE(policy.AllowsOrigin(""));
    EXPECT_FALSE(policy.AllowsEveryOrigin());
}

TEST(OriginPolicy, WildcardAllowsEveryOrigin) {
    OriginPolicy policy({"*"}, "127.0.0.1", 8080, true, kBoth);
    EXPECT_TRUE(policy.AllowsEveryOrigin());
    EXPECT_TRUE(policy.AllowsOrigin("https://anything.example"));
}

TEST(OriginPolicy, HostNamesAreTheHostsOwn) {
    OriginPolicy loopback({}, "127.0.0.1", 8080, true, kBoth);
    EXPECT_TRUE(loopback.AllowsHost("127.0.0.1:8080"));
    // Host names are compared without regard to case, but the port has to be there unless it is
    // 80, as the port80 policy below shows.
    EXPECT_TRUE(loopback.AllowsHost("LocalHost:8080"));
    EXPECT_FALSE(loopback.AllowsHost("127.0.0.1"));
    EXPECT_FALSE(loopback.AllowsHost("evil.example:8080"));
    // The whole value must match; beginning with an own name is not enough.
    EXPECT_FALSE(loopback.AllowsHost("127.0.0.1:8080.evil.example"));

    OriginPolicy v6({}, "::1", 9000, true, kBoth);
    EXPECT_TRUE(v6.AllowsHost("[::1]:9000"));
    EXPECT_TRUE(v6.AllowsOrigin("http://[::1]:9000"));

    OriginPolicy port80({}, "127.0.0.1", 80, true, kBoth);
    EXPECT_TRUE(port80.AllowsHost("localhost")); // browsers leave the default port out

    OriginPolicy remote({}, "0.0.0.0", 8080, false, LoopbackHold{true, false});
    // This policy is built with false as its fourth argument, and a Host that is none of its own
    // names passes.
    EXPECT_TRUE(remote.AllowsHost("anything:8080"));
}

TEST(OriginPolicy, OwnOriginsNameOnlyTheLoopbackAddressesHeld) {
    struct Case {
        const char *listenHost;
        LoopbackHold hold;
        std::vector<std::string> own;
    };
    const Case cases[] = {
        {"127.0.0.1",
         kBoth,
         {"http://127.0.0.1:8080", "http://localhost:8080", "http://[::1]:8080"}},
        {"localhost",
         kBoth,
         {"http://127.0.0.1:8080", "http://localhost:8080", "http://[::1]:8080"}},
        // Another program has the twin: localhost may reach it, so only the address held.
        {"127.0.0.1", {true, false}, {"http://127.0.0.1:8080"}},
        {"::1", {false, true}, {"http://[::1]:8080"}},
        {"0.0.0.0", {true, false}, {"http://127.0.0.1:8080"}},
        {"192.168.1.5", {}, {"http://192.168.1.5:8080"}},
    };
    for (const Case &c : cases) {
        OriginPolicy policy({}, c.listenHost, 8080, true, c.hold);
        EXPECT_EQ(policy.Origins(), c.own) << c.listenHost;
    }
    // Nor is the name one of its own: a same-origin request of a page another program
    // served under it carries no Origin, only the Host.
    OriginPolicy half({}, "127.0.0.1", 8080, true, {true, false});
    EXPECT_FALSE(half.AllowsHost("localhost:8080"));
    EXPECT_FALSE(half.AllowsHost("[::1]:8080"));
    EXPECT_TRUE(half.AllowsHost("127.0.0.1:8080"));
    OriginPolicy both({}, "127.0.0.1", 8080, true, kBoth);
    EXPECT_TRUE(both.AllowsHost("localhost:8080"));
    // An origin the operator allows by name stays, whatever the host holds, with its Host.
    OriginPolicy named({"http://localhost:8080"}, "127.0.0.1", 8080, true, {true, false});
    EXPECT_TRUE(named.AllowsOrigin("http://localhost:8080"));
    EXPECT_TRUE(named.AllowsHost("localhost:8080"));
}

TEST(OriginPolicy, OriginsNotHeldNameTheMissingTwin) {
    // With both addresses held nothing is lost, and with neither there is no twin to miss, so only
    // a half hold yields entries.
    EXPECT_TRUE(OriginsNotHeld(kBoth, 8080).empty());
    EXPECT_TRUE(OriginsNotHeld({}, 8080).empty());
    auto v6Missing = OriginsNotHeld({true, false}, 8080);
    ASSERT_EQ(v6Missing.size(), 2u);
    EXPECT_EQ(v6Missing[0].origin, "http://localhost:8080");
    EXPECT_EQ(v6Missing[1].origin, "http://[::1]:8080");
    // localhost is listed along with the missing address, since the name may lead there. Both
    // entries carry the address that has to be freed, here [::1]:8080.
    EXPECT_EQ(v6Missing[0].address, "[::1]:8080");
    auto v4Missing = OriginsNotHeld({false, true}, 9000);
    ASSERT_EQ(v4Missing.size(), 2u);
    EXPECT_EQ(v4Missing[1].origin, "http://127.0.0.1:9000");
    EXPECT_EQ(v4Missing[1].address, "127.0.0.1:9000");
}

} // namespace
} // namespace ovkhost
