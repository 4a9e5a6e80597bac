/*
 * Checks the limiter that keeps repeated refusals from flooding the log: lines of one reason and
 * source pass up to a budget per window, and the rest are counted in a summary. A summary comes
 * back either inside the verdict of a later Admit or from Sweep, so a full count has to collect
 * both. The tests hand in their own time points, so no test sleeps and window edges are hit to the
 * millisecond. PeerSource, which turns a peer's address into the source text, is checked at the
 * end.
 */
#include "host/telemetry/refusal_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace ovkhost {
namespace {

using Clock = RefusalLogLimiter::Clock;
using std::chrono::milliseconds;

constexpr std::size_t kLines = 3;
constexpr std::size_t kSources = 4;

RefusalLogLimiter MakeLimiter() {
    return RefusalLogLimiter({kLines, milliseconds(1000), kSources});
}

// The count a summary names.
std::uint64_t LeftOut(const std::string &summary) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(summary, m, std::regex("^left out the log lines of (\\d+) more")))
        << summary;
    // Without a match the failure is already recorded, and 0 is returned because m[1] would be
    // empty and std::stoull throws on empty text.
    return m.empty() ? 0 : std::stoull(m[1]);
}

TEST(RefusalLog, EveryRefusalIsWrittenOrCountedInOneSummary) {
    RefusalLogLimiter limiter = MakeLimiter();
    const Clock::time_point start{};
    std::uint64_t written = 0, summarised = 0;
    std::size_t summaries = 0;
    // 250 refusals over 2.5 s: three windows, the last one ended by the sweep.
    for (int i = 0; i < 250; ++i) {
        // Refusals come 10 ms apart, so i = 100 falls on 1000 ms and i = 200 on 2000 ms. Those two
        // calls open a new window and carry the summary of the one before.
        auto verdict = limiter.Admit(RefusalReason::User, "uid 65534", RefusalLogLevel::Warning,
                                     start + milliseconds(i * 10));
        written += verdict.write;
        if (!verdict.summary.text.empty()) {
            ++summaries;
            summarised += LeftOut(verdict.summary.text);
            EXPECT_EQ(verdict.summary.level, RefusalLogLevel::Warning);
            EXPECT_NE(verdict.summary.text.find("(reason user, uid 65534)"), std::string::npos)
                << verdict.summary.text;
        }
    }
    // Nothing is due while the last window runs; all of it once it has passed.
    EXPECT_TRUE(limiter.Sweep(start + milliseconds(2499)).empty());
    // The third window began at 2000 ms, so it is over at 3000 ms exactly and was not yet at 2499
    // ms.
    for (const auto &summary : limiter.Sweep(start + milliseconds(3000))) {
        ++summaries;
        summarised += LeftOut(summary.text);
    }
    EXPECT_EQ(written, 3 * kLines);
    EXPECT_EQ(summaries, 3u);
    // The windows hold 100, 100 and 50 refusals. With 3 written in each, the summaries name 97, 97
    // and 47, and 9 + 241 = 250.
    EXPECT_EQ(written + summarised, 250u);
    EXPECT_EQ(limiter.SourcesFollowed(), 0u);
    // A window with nothing left out ends without a summary.
    EXPECT_TRUE(limiter
                    .Admit(RefusalReason::User, "uid 65534", RefusalLogLevel::Warning,
                           start + milliseconds(5000))
                    .write);
    EXPECT_TRUE(limiter.Sweep(start + milliseconds(7000)).empty());
}

TEST(RefusalLog, ReasonsAndSourcesHaveBudgetsOfTheirOwn) {
    RefusalLogLimiter limiter = MakeLimiter();
    // Time stands still here, so no window can end and hand out a new budget between the calls.
    const Clock::time_point now{};
    for (std::size_t i = 0; i < kLines; ++i)
        ASSERT_TRUE(limiter
                        .Admit(RefusalReason::Origin, "origin https://a.example",
                               RefusalLogLevel::Info, now)
                        .write);
    EXPECT_FALSE(
        limiter.Admit(RefusalReason::Origin, "origin https://a.example", RefusalLogLevel::Info, now)
            .write);
    // Another origin, and another reason from the same source, are still written.
    EXPECT_TRUE(
        limiter.Admit(RefusalReason::Origin, "origin https://b.example", RefusalLogLevel::Info, now)
            .write);
    EXPECT_TRUE(
        limiter.Admit(RefusalReason::Limits, "origin https://a.example", RefusalLogLevel::Info, now)
            .write);
}

TEST(RefusalLog, ManySourcesShareOneBudgetAndTheTableStaysBounded) {
    RefusalLogLimiter limiter = MakeLimiter();
    const Clock::time_point now{};
    std::size_t written = 0;
    // Of the 10000 sources, 4 get entries of their own and write one line each. The other 9996
    // share one entry, which writes 3 and counts 9993.
    for (int i = 0; i < 10000; ++i)
        written +=
            limiter
                .Admit(RefusalReason::Origin, "origin https://a" + std::to_string(i) + ".example",
                       RefusalLogLevel::Info, now)
                .write;
    // The first kSources sources once each, then kLines for all the others together.
    EXPECT_EQ(written, kSources + kLines);
    // The extra one is the shared entry.
    EXPECT_LE(limiter.SourcesFollowed(), kSources + 1);
    auto due = limiter.Sweep(now + milliseconds(1000));
    // The four followed sources left nothing out, so the shared entry alone has a summary due.
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(LeftOut(due[0].text), 10000u - kSources - kLines);
    EXPECT_NE(due[0].text.find(std::string(RefusalLogLimiter::kOtherSources)), std::string::npos);
    EXPECT_EQ(limiter.SourcesFollowed(), 0u);

    // An outsized source is cut, so a header of kilobytes neither fills the table nor the line.
    const std::string huge = "origin https://" + std::string(20000, 'x');
    // The loop runs kLines + 1 times, one call past the budget, so that there is a summary to
    // measure.
    for (std::size_t i = 0; i <= kLines; ++i)
        limiter.Admit(RefusalReason::Origin, huge, RefusalLogLevel::Info, now);
    due = limiter.Sweep(now + milliseconds(5000));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_LT(due[0].text.size(), RefusalLogLimiter::kMaxSourceText + 200);
}

TEST(RefusalLog, PeerSourceDropsThePortOnly) {
    struct Case {
        const char *peer;
        const char *source;
    };
    // A port is dropped only when it can be told from the address: "::1" keeps its last group, and
    // a colon with no digits after it stays.
    const Case cases[] = {
        {"127.0.0.1:51234", "127.0.0.1"},
        {"[::1]:51234", "[::1]"},
        {"admin socket", "admin socket"},
        {"::1", "::1"},
        {"-", "-"},
        {"127.0.0.1:", "127.0.0.1:"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PeerSource(c.peer), c.source) << c.peer;
}

} // namespace
} // namespace ovkhost
