// The log lines of refusals, at a bounded rate: a flood of one kind of refusal from one
// source (a user, an origin, else the peer's address) writes a few lines each second and
// then one line that says how many were left out. The counters and the admin event stream
// see every refusal; only the log is spared, so that another user's loop cannot fill the
// disk or starve the writer thread the access log shares.
#ifndef OVKHOST_REFUSAL_LOG_H
#define OVKHOST_REFUSAL_LOG_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/telemetry/host_metrics.h"

namespace ovkhost {

enum class RefusalLogLevel : std::uint8_t { Info, Warning };

// The decisions alone, with the time handed in, so that they can be tested without waiting.
class RefusalLogLimiter {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        std::size_t linesPerWindow;
        Clock::duration window;
        std::size_t sources; // followed at once; the rest share one budget
    };
    struct Summary {
        RefusalLogLevel level; // that of the lines left out
        std::string text;
    };
    struct Verdict {
        bool write = false;
        // What was left out of this source's last window, to be written first; empty text
        // when nothing was.
        Summary summary{RefusalLogLevel::Info, {}};
    };

    explicit RefusalLogLimiter(Limits limits) : m_limits(limits) {}

    // Whether the line of one refusal may be written now. Any thread.
    Verdict Admit(RefusalReason reason, std::string_view source, RefusalLogLevel level,
                  Clock::time_point now);
    // The summaries of windows that have ended with lines left out; those sources are
    // forgotten, and so are the ones that had nothing left out.
    std::vector<Summary> Sweep(Clock::time_point now);
    std::size_t SourcesFollowed() const;

    // The source every one shares once the table is full.
    static constexpr std::string_view kOtherSources = "other sources";
    // Longer sources (an attacker's Origin header) are cut to this in the key and the line.
    static constexpr std::size_t kMaxSourceText = 200;

private:
    struct Entry {
        RefusalReason reason;
        std::string source;
        Clock::time_point windowStart;
        std::size_t written = 0;
        std::uint64_t leftOut = 0;
        RefusalLogLevel level = RefusalLogLevel::Info;
    };
    static Summary SummaryOf(const Entry &entry);

    const Limits m_limits;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;
};

// The host's own limiter (kRefusalLog... of host_limits.h): writes line at level unless
// this source has had its lines for the second; a summary goes first when one is due.
// Answers whether line was written.
bool LogRefusal(RefusalReason reason, std::string_view source, RefusalLogLevel level,
                const std::string &line);
// Writes the summaries of bursts that have ended; the server calls it every
// kRefusalLogWindow, and once more (with everything due) as it stops.
void SweepRefusalLog(bool all = false);

// The source of a refusal of a caller with this Origin ("origin " and its printable text),
// or of its peer's address when it sent none.
std::string RefusalSource(const std::optional<std::string> &origin, std::string_view peer);

// The source of a refusal known only by its peer, "127.0.0.1:5555" or "[::1]:5555": the
// address alone, since every connection has a port of its own.
std::string_view PeerSource(std::string_view peer);

} // namespace ovkhost

#endif
