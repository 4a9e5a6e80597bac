#include "host/telemetry/process_stats.h"

#include <gtest/gtest.h>

#include <string>

namespace ovkhost {
namespace {

// Fields 3 to 24 of a /proc/PID/stat line after "PID (COMM)": utime 250 and stime 150
// ticks, starttime 1000 ticks, vsize 8 MiB, rss 300 pages.
constexpr const char *kTail = " S 1 2 3 4 5 6 7 8 9 10 250 150 0 0 20 0 4 0 1000 8388608 300 "
                              "18446744073709551615 1 1";

TEST(ProcessStat, FieldsAfterTheCommandName) {
    // The command name may hold blanks and parentheses: the fields start past the last ')'.
    for (const std::string name : {"ovkhost", "a b", "x) 1 2 (y", ")"}) {
        auto stats = ParseProcessStat("42 (" + name + ")" + kTail, 100, 4096, 1700000000);
        ASSERT_TRUE(stats) << name;
        EXPECT_DOUBLE_EQ(stats->cpuSeconds, 4.0) << name;
        EXPECT_EQ(stats->virtualBytes, 8388608u);
        EXPECT_EQ(stats->residentBytes, 300u * 4096);
        EXPECT_DOUBLE_EQ(stats->startTimeSeconds, 1700000010.0);
    }
}

TEST(ProcessStat, WhatIsNoSuchLineIsRefused) {
    const std::string good = std::string("42 (ovkhost)") + kTail;
    for (const std::string &text :
         {std::string(), std::string("42 ovkhost S 1 2"), good.substr(0, good.size() - 40),
          std::string("42 (ovkhost) S 1 2 3 4 5 6 7 8 9 10 x 150 0 0 20 0 4 0 1000 1 1")}) {
        EXPECT_FALSE(ParseProcessStat(text, 100, 4096, 0)) << text;
    }
    EXPECT_FALSE(ParseProcessStat(good, 0, 4096, 0));
}

} // namespace
} // namespace ovkhost
