// The table of provisioning sessions and who started them.
#include "engine/provisioning_sessions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace {

using ovk::kMaxProvisioningSessions;
using ovk::kMaxProvisioningSessionsPerOrigin;
using ovk::kProvisioningSessionCountsFor;
using ovk::ProvisioningSessions;
using Clock = std::chrono::steady_clock;

TEST(ProvisioningSessions, OnlyTheStartingOriginMayContinue) {
    ProvisioningSessions sessions;
    sessions.Started(7, "https_bank.example");
    sessions.Started(8, nullptr);
    EXPECT_TRUE(sessions.StartedBy(7, "https_bank.example"));
    EXPECT_FALSE(sessions.StartedBy(7, "https_bank.example.evil"));
    EXPECT_FALSE(sessions.StartedBy(7, nullptr));
    EXPECT_FALSE(sessions.StartedBy(9, "https_bank.example"));
    // No origin and an empty one are the same caller.
    EXPECT_TRUE(sessions.StartedBy(8, nullptr));
    EXPECT_TRUE(sessions.StartedBy(8, ""));
    EXPECT_FALSE(sessions.StartedBy(8, "https_bank.example"));
}

TEST(ProvisioningSessions, AHandleGivenOutAgainChangesOwnerAndEndingForgetsIt) {
    ProvisioningSessions sessions;
    sessions.Started(7, "a");
    sessions.Started(7, "b");
    EXPECT_FALSE(sessions.StartedBy(7, "a"));
    EXPECT_TRUE(sessions.StartedBy(7, "b"));
    EXPECT_EQ(sessions.size(), 1u);
    sessions.Ended(8); // never started: nothing happens
    sessions.Ended(7);
    EXPECT_FALSE(sessions.StartedBy(7, "b"));
    EXPECT_EQ(sessions.size(), 0u);
}

TEST(ProvisioningSessions, TheOldestIsDroppedWhenFull) {
    ProvisioningSessions sessions;
    for (uint32_t h = 0; h < kMaxProvisioningSessions; ++h)
        sessions.Started(h, "o");
    // Starting the first again makes it the newest, so the second is the oldest now.
    sessions.Started(0, "o");
    sessions.Started(1000, "o");
    EXPECT_EQ(sessions.size(), kMaxProvisioningSessions);
    EXPECT_TRUE(sessions.StartedBy(0, "o"));
    EXPECT_FALSE(sessions.StartedBy(1, "o"));
    EXPECT_TRUE(sessions.StartedBy(2, "o"));
    EXPECT_TRUE(sessions.StartedBy(1000, "o"));
}

// A caller that fills the table pushes out its own sessions, not another caller's; one
// that has none there takes the oldest place of all.
TEST(ProvisioningSessions, AFullTableDropsTheStartingCallersOwnOldestFirst) {
    ProvisioningSessions sessions;
    sessions.Started(1, "bank");
    for (uint32_t h = 100; h < 100 + kMaxProvisioningSessions; ++h)
        sessions.Started(h, "evil");
    EXPECT_TRUE(sessions.StartedBy(1, "bank"));
    EXPECT_FALSE(sessions.StartedBy(100, "evil"));
    EXPECT_TRUE(sessions.StartedBy(101, "evil"));
    sessions.Started(2, "shop");
    EXPECT_FALSE(sessions.StartedBy(1, "bank")) << "the oldest of all";
    EXPECT_TRUE(sessions.StartedBy(2, "shop"));
    EXPECT_EQ(sessions.size(), kMaxProvisioningSessions);
}

// What a session runs on: an end that frees its place must address the same applet and
// instance, and only another caller's live session keeps an instance from being stopped.
TEST(ProvisioningSessions, EachSessionKnowsItsAppletAndInstance) {
    ProvisioningSessions sessions;
    sessions.Started(1, "bank", {"app", 100u});
    sessions.Started(2, "shop", {"app", std::nullopt});
    EXPECT_TRUE(sessions.OpenedOn(1, "app", 100u));
    EXPECT_FALSE(sessions.OpenedOn(1, "app", 101u));
    EXPECT_FALSE(sessions.OpenedOn(1, "app", std::nullopt));
    EXPECT_FALSE(sessions.OpenedOn(1, "App", 100u));
    EXPECT_TRUE(sessions.OpenedOn(2, "app", std::nullopt));
    EXPECT_FALSE(sessions.OpenedOn(3, "app", std::nullopt));

    EXPECT_TRUE(sessions.InstanceUsedByAnother(100, "shop"));
    EXPECT_TRUE(sessions.InstanceUsedByAnother(100, nullptr));
    EXPECT_FALSE(sessions.InstanceUsedByAnother(100, "bank"));
    EXPECT_FALSE(sessions.InstanceUsedByAnother(101, "shop"));
    sessions.EndFailed(1);
    EXPECT_FALSE(sessions.OpenedOn(1, "app", 100u));
    EXPECT_FALSE(sessions.InstanceUsedByAnother(100, "shop"));
    sessions.Started(3, "bank", {"app", 100u});
    sessions.Ended(3);
    EXPECT_FALSE(sessions.InstanceUsedByAnother(100, "shop"));
}

// A clock the test moves by hand.
struct FakeClock {
    Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
    ProvisioningSessions::Clock Read() {
        return [this] { return now; };
    }
};

// Fills origin's share with handles first, first + 1, ...
void FillShare(ProvisioningSessions &sessions, const char *origin, uint32_t first) {
    for (uint32_t h = first; h < first + kMaxProvisioningSessionsPerOrigin; ++h) {
        ASSERT_TRUE(sessions.MayStart(origin)) << h;
        sessions.Started(h, origin);
    }
}

TEST(ProvisioningSessions, EachCallerMayHoldItsShareAndNoMore) {
    ProvisioningSessions sessions;
    FillShare(sessions, "other", 100);
    EXPECT_FALSE(sessions.MayStart("other"));
    // Other callers each have a share of their own; no origin is one caller.
    EXPECT_TRUE(sessions.MayStart("bank"));
    EXPECT_TRUE(sessions.MayStart(nullptr));
    FillShare(sessions, "", 200);
    EXPECT_FALSE(sessions.MayStart(nullptr));
    EXPECT_TRUE(sessions.MayStart("other."));
}

// An end the engine answered 0 gives the place back; a failed end keeps counting (the
// engine may still hold the session) but can no longer be continued.
TEST(ProvisioningSessions, OnlyAnEndTheEngineTookGivesThePlaceBack) {
    ProvisioningSessions sessions;
    FillShare(sessions, "o", 1);
    sessions.EndFailed(1);
    EXPECT_FALSE(sessions.StartedBy(1, "o"));
    EXPECT_FALSE(sessions.StartedByAnother(1, "p"));
    EXPECT_FALSE(sessions.MayStart("o"));
    sessions.Ended(2);
    EXPECT_TRUE(sessions.MayStart("o"));
    sessions.Started(50, "o");
    EXPECT_FALSE(sessions.MayStart("o"));
    // The engine handing out a failed session's handle again opens it anew.
    sessions.Started(1, "p");
    EXPECT_TRUE(sessions.StartedBy(1, "p"));
    EXPECT_TRUE(sessions.MayStart("o"));
}

// A page that never ended its sessions gets its room back once they are old enough; an
// old session that was never ended can still be continued.
TEST(ProvisioningSessions, SessionsStopCountingAfterTheirTime) {
    FakeClock clock;
    ProvisioningSessions sessions(clock.Read());
    FillShare(sessions, "o", 1);
    sessions.EndFailed(1);
    clock.now += kProvisioningSessionCountsFor - std::chrono::seconds(1);
    EXPECT_FALSE(sessions.MayStart("o"));
    clock.now += std::chrono::seconds(1);
    EXPECT_TRUE(sessions.MayStart("o"));
    EXPECT_TRUE(sessions.StartedBy(2, "o"));
    // The next start forgets the failed end for good; the others stay.
    sessions.Started(100, "o");
    EXPECT_EQ(sessions.size(), kMaxProvisioningSessionsPerOrigin);
    for (uint32_t h = 101; h < 100 + kMaxProvisioningSessionsPerOrigin; ++h)
        sessions.Started(h, "o");
    EXPECT_FALSE(sessions.MayStart("o"));
}

} // namespace
