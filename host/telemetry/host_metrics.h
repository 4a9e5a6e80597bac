// What the host counts while it runs: requests by route, "API" value and status, the time
// the plug-in takes per call, WAMP traffic and every refusal by its reason. Process-wide,
// like the log: every part of the host counts into it without being handed it. Counting
// is a relaxed atomic add, or a short lock for the request table; reading renders the
// Prometheus text exposition format.
#ifndef OVKHOST_HOST_METRICS_H
#define OVKHOST_HOST_METRICS_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/telemetry/process_stats.h"

namespace ovkhost {

// What a Prometheus server takes the text exposition format for, version 0.0.4.
inline constexpr const char *kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

// Why the host turned something away; each refusal has exactly one.
enum class RefusalReason : std::uint8_t {
    Origin,    // an Origin not on the allow-list
    User,      // a local user the host does not serve (TCP port or admin socket)
    CrossSite, // sent by another site without an allowed Origin, or under a foreign Host name
    Limits,    // a bound of host_limits.h: connections, sizes, WAMP sessions, queues
    // NFC events enabled or disabled while a page of another origin holds them
    ReaderBusy,
};
inline constexpr std::size_t kRefusalReasons = 5;
// "origin", "user", "cross-site", "limits", "reader-busy": the texts of /status, /metrics
// and /events.
const char *RefusalName(RefusalReason reason);

// Which of the host's services a request asked for; a fixed set, so the label stays small.
enum class RequestRoute : std::uint8_t {
    Tpxdata, // the plug-in's data requests
    Health,  // the plug-in's health probe
    Plugin,  // any other path under a route the plug-in registered
    Token,   // /token
    Wamp,    // /wamp
    File,    // the web root
    Other,   // anything else, and requests refused before their target was read
};
inline constexpr std::size_t kRequestRoutes = 7;
const char *RouteName(RequestRoute route);

// The "API" label of a data request: 0..255 as themselves, kApiOther for any other text
// (a value out of range, a sign, no digits), kApiNone for requests that carry none.
inline constexpr int kApiNone = -1;
inline constexpr int kApiOther = 256;
// The last "API=" of target's query, as the plug-in's dispatcher reads it.
int ApiLabel(std::string_view target);

// Upper bounds of the plug-in call time histogram, in microseconds.
inline constexpr std::array<std::uint64_t, 16> kCallTimeBuckets = {
    50,    100,   250,    500,    1000,   2500,    5000,    10000,
    25000, 50000, 100000, 250000, 500000, 1000000, 2500000, 5000000};

class HostMetrics {
public:
    void CountRequest(RequestRoute route, int api, unsigned status);
    void ObservePluginCall(std::chrono::steady_clock::duration took);
    void CountRefusal(RefusalReason reason) {
        m_refusals[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
    }
    void CountWampSession() { m_wampSessions.fetch_add(1, std::memory_order_relaxed); }
    void CountWampCall() { m_wampCalls.fetch_add(1, std::memory_order_relaxed); }
    void CountEventDelivered() { m_eventsDelivered.fetch_add(1, std::memory_order_relaxed); }
    void CountEventDropped() { m_eventsDropped.fetch_add(1, std::memory_order_relaxed); }

    std::uint64_t Refusals(RefusalReason reason) const {
        return m_refusals[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
    }

    // What the counters cannot know, read from the router and the registry when asked.
    struct Gauges {
        std::size_t wampSessionsOpen = 0;
        std::size_t subscriptions = 0;
        std::size_t httpConnections = 0;
        double uptimeSeconds = 0;
        std::string version; // ovkhost_build_info's label
        // The process_* metrics, each left out when it cannot be read.
        std::optional<ProcessStats> process;
        std::optional<DescriptorStats> descriptors;
    };
    // The text exposition format, version 0.0.4: every metric with HELP and TYPE.
    std::string RenderPrometheus(const Gauges &gauges) const;

private:
    // route (3 bits), api + 1 (9 bits), status (10 bits).
    static std::uint32_t RequestKey(RequestRoute route, int api, unsigned status);

    mutable std::mutex m_requestsMutex;
    std::map<std::uint32_t, std::uint64_t> m_requests;
    // Per bucket, not cumulative; the last is +Inf.
    std::array<std::atomic<std::uint64_t>, kCallTimeBuckets.size() + 1> m_callTime{};
    std::atomic<std::uint64_t> m_callTimeSumNanos{0};
    std::array<std::atomic<std::uint64_t>, kRefusalReasons> m_refusals{};
    std::atomic<std::uint64_t> m_wampSessions{0};
    std::atomic<std::uint64_t> m_wampCalls{0};
    std::atomic<std::uint64_t> m_eventsDelivered{0};
    std::atomic<std::uint64_t> m_eventsDropped{0};
};

HostMetrics &Metrics();

} // namespace ovkhost

#endif
