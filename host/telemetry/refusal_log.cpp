/*
 * Decides which refusal lines reach the log. LogRefusal asks the one host-wide limiter, whose
 * Admit keeps a window and two counts for each pair of reason and source under a mutex, and then
 * does the writing itself once that mutex is free. A summary of dropped lines comes out either
 * with the source's next refusal after its window or from SweepRefusalLog, whichever is first.
 * RefusalSource and PeerSource make the source texts that decide which refusals share a budget.
 */
#include "host/telemetry/refusal_log.h"

#include "host/base/host_limits.h"
#include "host/base/host_log.h"

namespace ovkhost {
namespace {

std::string KeyOf(RefusalReason reason, std::string_view source) {
    std::string key(1, static_cast<char>(reason));
    key.append(source);
    return key;
}

void Write(RefusalLogLevel level, const std::string &text) {
    if (level == RefusalLogLevel::Warning)
        LogWarning(text);
    else
        LogInfo(text);
}

// Built on the first call, which C++ makes thread-safe, and shared by LogRefusal and
// SweepRefusalLog.
RefusalLogLimiter &HostLimiter() {
    static RefusalLogLimiter limiter(
        {kRefusalLogLinesPerWindow, kRefusalLogWindow, kRefusalLogSources});
    return limiter;
}

} // namespace

// The caller holds m_mutex and calls this before it resets or erases the entry.
RefusalLogLimiter::Summary RefusalLogLimiter::SummaryOf(const Entry &entry) {
    return {entry.level, "left out the log lines of " + std::to_string(entry.leftOut) +
                             " more refusals (reason " + RefusalName(entry.reason) + ", " +
                             entry.source + "); ovkctl status and ovkctl events count every one"};
}

// With 3 lines a window, 5 refusals write 3 and count 2; the first one after the window is written
// and brings the summary of those 2.
RefusalLogLimiter::Verdict RefusalLogLimiter::Admit(RefusalReason reason, std::string_view source,
                                                    RefusalLogLevel level, Clock::time_point now) {
    // Cut before the key is made, so sources that differ only past the limit share one entry.
    source = source.substr(0, kMaxSourceText);
    std::string key = KeyOf(reason, source);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_entries.find(key);
    if (found == m_entries.end()) {
        // Only new sources are turned away here. The table can pass the limit by one shared entry
        // for each reason.
        if (m_entries.size() >= m_limits.sources) {
            // A flood spread over many sources (many origins of one site) stays bounded too.
            key = KeyOf(reason, kOtherSources);
            source = kOtherSources;
            found = m_entries.find(key);
        }
        if (found == m_entries.end())
            found =
                m_entries
                    .emplace(std::move(key), Entry{reason, std::string(source), now, 0, 0, level})
                    .first;
    }
    Entry &entry = found->second;
    Verdict verdict;
    // A window runs from the source's first refusal in it, not from fixed points of the clock.
    if (now - entry.windowStart >= m_limits.window) {
        if (entry.leftOut > 0)
            verdict.summary = SummaryOf(entry);
        entry.windowStart = now;
        entry.written = 0;
        entry.leftOut = 0;
    }
    if (entry.written < m_limits.linesPerWindow) {
        ++entry.written;
        verdict.write = true;
    } else {
        ++entry.leftOut;
        // The summary takes the level of the last line left out.
        entry.level = level;
    }
    return verdict;
}

std::vector<RefusalLogLimiter::Summary> RefusalLogLimiter::Sweep(Clock::time_point now) {
    std::vector<Summary> due;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (now - it->second.windowStart < m_limits.window) {
            ++it;
            continue;
        }
        // Its next refusal starts a new window as a fresh entry would.
        if (it->second.leftOut > 0)
            due.push_back(SummaryOf(it->second));
        it = m_entries.erase(it);
    }
    return due;
}

std::size_t RefusalLogLimiter::SourcesFollowed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

bool LogRefusal(RefusalReason reason, std::string_view source, RefusalLogLevel level,
                const std::string &line) {
    RefusalLogLimiter::Verdict verdict =
        HostLimiter().Admit(reason, source, level, RefusalLogLimiter::Clock::now());
    if (!verdict.summary.text.empty())
        Write(verdict.summary.level, verdict.summary.text);
    if (verdict.write)
        Write(level, line);
    return verdict.write;
}

void SweepRefusalLog(bool all) {
    auto now = RefusalLogLimiter::Clock::now();
    // Moving the time one window ahead makes windows still running count as ended.
    if (all)
        now += kRefusalLogWindow;
    for (const RefusalLogLimiter::Summary &summary : HostLimiter().Sweep(now))
        Write(summary.level, summary.text);
}

std::string_view PeerSource(std::string_view peer) {
    auto colon = peer.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == peer.size())
        return peer;
    for (char c : peer.substr(colon + 1))
        if (c < '0' || c > '9')
            return peer;
    // "[::1]:5555" has its port after the bracket; a bare IPv6 address has no port.
    std::string_view address = peer.substr(0, colon);
    if (address.find(':') != std::string_view::npos && address.back() != ']')
        return peer;
    return address;
}

std::string RefusalSource(const std::optional<std::string> &origin, std::string_view peer) {
    if (!origin)
        return std::string(PeerSource(peer));
    // A browser's Origin is printable ASCII; any other byte of a client's making is '?'.
    std::string source = "origin ";
    // Where char is signed, bytes above 127 are negative and the first test catches them; where it
    // is unsigned, the second does.
    for (char c : std::string_view(*origin).substr(0, RefusalLogLimiter::kMaxSourceText))
        source.push_back(c <= ' ' || c > '~' ? '?' : c);
    return source;
}

} // namespace ovkhost
