// The table of provisioning sessions and who started them.
#include "engine/provisioning_sessions.h"

#include <gtest/gtest.h>

namespace {

using ovk::kMaxProvisioningSessions;
using ovk::ProvisioningSessions;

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

} // namespace
