/*
 * Keeps the process's running counts and writes them out as Prometheus text. Requests are counted
 * in a locked map whose key packs route, "API" label and status into one integer; everything else
 * is an atomic counter. RenderPrometheus unpacks those keys with the same shifts, adds up the
 * histogram and appends the gauges its caller read elsewhere. Counting goes on during a rendering,
 * so its figures need not belong to one instant.
 */
#include "host/telemetry/host_metrics.h"

#include <cstdio>

namespace ovkhost {
namespace {

// Indexed by the value of RefusalReason, so the order must match the enum. A reason added with
// kRefusalReasons raised but no text here would leave a null pointer.
constexpr const char *kRefusalNames[kRefusalReasons] = {"origin", "user", "cross-site", "limits",
                                                        "reader-busy"};
// Indexed by RequestRoute in the same way.
constexpr const char *kRouteNames[kRequestRoutes] = {"tpxdata", "health", "plugin", "token",
                                                     "wamp",    "file",   "other"};

// Starts a metric: the format wants these two lines once per name, ahead of its samples.
void Family(std::string &out, const char *name, const char *type, const char *help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// labels comes as finished name="value" pairs without the braces. Values that are not whole
// numbers are appended by the callers themselves.
void Sample(std::string &out, const std::string &name, const std::string &labels,
            std::uint64_t value) {
    out += name;
    if (!labels.empty())
        out += "{" + labels + "}";
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

std::string Seconds(double seconds) {
    char text[64];
    // Nine significant digits without trailing zeros: 0.00005 gives 5e-05 and 2.5 stays 2.5.
    std::snprintf(text, sizeof text, "%.9g", seconds);
    return text;
}

// Label values are written between quotes: a backslash, quote or line feed is escaped.
std::string LabelValue(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        // A raw line feed would end the sample in the middle of its label.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

void Gauge(std::string &out, const char *name, const char *help, const std::string &value) {
    Family(out, name, "gauge", help);
    out += std::string(name) + " " + value + "\n";
}

// The metrics every Prometheus client library exports for its process, named as they name
// them, so that dashboards made for those work here too.
void ProcessFamilies(std::string &out, const HostMetrics::Gauges &gauges) {
    // Process and descriptor figures can be missing independently; their metrics are then absent,
    // which a reader can tell from a real 0.
    if (const auto &process = gauges.process) {
        Family(out, "process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.");
        out += "process_cpu_seconds_total " + Seconds(process->cpuSeconds) + "\n";
        Gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
              std::to_string(process->residentBytes));
        Gauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
              std::to_string(process->virtualBytes));
        char start[48];
        // Seconds would lose precision here: at nine significant digits, 1700000000.25 would come
        // out as 1.7e+09.
        std::snprintf(start, sizeof start, "%.2f", process->startTimeSeconds);
        Gauge(out, "process_start_time_seconds",
              "Start time of the process since unix epoch in seconds.", start);
    }
    if (const auto &descriptors = gauges.descriptors) {
        Gauge(out, "process_open_fds", "Number of open file descriptors.",
              std::to_string(descriptors->open));
        Gauge(out, "process_max_fds", "Maximum number of open file descriptors.",
              std::to_string(descriptors->max));
    }
}

// Gives the label's text for a value from ApiLabel; an empty one marks a request without "API".
std::string ApiText(int api) {
    if (api == kApiNone)
        return "";
    if (api == kApiOther)
        return "other";
    return std::to_string(api);
}

} // namespace

const char *RefusalName(RefusalReason reason) {
    return kRefusalNames[static_cast<std::size_t>(reason)];
}

const char *RouteName(RequestRoute route) {
    return kRouteNames[static_cast<std::size_t>(route)];
}

// Every pair is looked at and a later match replaces an earlier one: "?API=3&API=11" gives 11, and
// "?API=11&API=x" gives kApiOther.
int ApiLabel(std::string_view target) {
    auto question = target.find('?');
    if (question == std::string_view::npos)
        return kApiNone;
    std::string_view query = target.substr(question + 1);
    int api = kApiNone;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // After the last pair the rest becomes empty, which ends the loop.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.substr(0, 4) != "API=")
            continue;
        std::string_view value = pair.substr(4);
        // Only plain decimal text of 0..255 is its own label: anything else a page may
        // write would make the label set as large as the pages like.
        int number = 0;
        // Three digits at most keep number below 1000, so it cannot overflow. "011" counts as 11,
        // while "0011" and an empty value become kApiOther.
        bool plain = !value.empty() && value.size() <= 3;
        for (std::size_t i = 0; plain && i < value.size(); ++i) {
            if (value[i] < '0' || value[i] > '9')
                plain = false;
            else
                number = number * 10 + (value[i] - '0');
        }
        api = plain && number <= 255 ? number : kApiOther;
    }
    return api;
}

// Expects api in the range ApiLabel returns: adding 1 turns kApiNone into 0 and kApiOther into
// 257, which fits the 9 bits. Tpxdata with api 11 and status 200 gives 12 * 1024 + 200 = 12488.
std::uint32_t HostMetrics::RequestKey(RequestRoute route, int api, unsigned status) {
    // A larger status could spill over its 10 bits into the api field.
    if (status > 999)
        status = 999;
    return (static_cast<std::uint32_t>(route) << 19) | (static_cast<std::uint32_t>(api + 1) << 10) |
           status;
}

void HostMetrics::CountRequest(RequestRoute route, int api, unsigned status) {
    std::uint32_t key = RequestKey(route, api, status);
    std::lock_guard<std::mutex> lock(m_requestsMutex);
    // The first request with a given key creates its entry at zero.
    ++m_requests[key];
}

void HostMetrics::ObservePluginCall(std::chrono::steady_clock::duration took) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    // A negative duration would turn into a huge number in the unsigned casts below.
    if (nanos < 0)
        nanos = 0;
    // A bucket holds what took at most its bound ("le").
    std::size_t bucket = 0;
    // Bounds are in microseconds, hence the factor 1000. Exactly 50000 ns stays in bucket 0, 50001
    // ns goes to bucket 1, and anything over 5 s runs off the list into the extra +Inf slot.
    while (bucket < kCallTimeBuckets.size() &&
           static_cast<std::uint64_t>(nanos) > kCallTimeBuckets[bucket] * 1000)
        ++bucket;
    m_callTime[bucket].fetch_add(1, std::memory_order_relaxed);
    m_callTimeSumNanos.fetch_add(static_cast<std::uint64_t>(nanos), std::memory_order_relaxed);
}

std::string HostMetrics::RenderPrometheus(const Gauges &gauges) const {
    std::string out;

    Family(out, "ovkhost_http_requests_total", "counter",
           "HTTP requests answered, by route, \"API\" value of a data request and status.");
    // Copied so that the lock is not held while the text is formatted, which would hold up
    // CountRequest.
    std::map<std::uint32_t, std::uint64_t> requests;
    {
        std::lock_guard<std::mutex> lock(m_requestsMutex);
        requests = m_requests;
    }
    // The map is sorted by key, so the lines come out by route, then api, then status, in the same
    // order each time.
    for (const auto &[key, count] : requests) {
        auto route = static_cast<RequestRoute>(key >> 19);
        // Undoes RequestKey and must change with it: 12488 >> 10 is 12, less 1 is api 11, and the
        // low 10 bits give 200.
        int api = static_cast<int>((key >> 10) & 0x1ff) - 1;
        unsigned status = key & 0x3ff;
        Sample(out, "ovkhost_http_requests_total",
               std::string("route=\"") + RouteName(route) + "\",api=\"" + ApiText(api) +
                   "\",status=\"" + std::to_string(status) + "\"",
               count);
    }

    Family(out, "ovkhost_plugin_call_seconds", "histogram",
           "Time the plug-in took to answer one HTTP request.");
    std::uint64_t cumulative = 0;
    // Prometheus buckets are cumulative while the stored ones are not: stored counts of 3, 2 and 0
    // are written as 3, 5 and 5. The loop runs one past the bounds to take in the +Inf slot.
    for (std::size_t i = 0; i <= kCallTimeBuckets.size(); ++i) {
        cumulative += m_callTime[i].load(std::memory_order_relaxed);
        std::string le = i < kCallTimeBuckets.size()
                             ? Seconds(static_cast<double>(kCallTimeBuckets[i]) / 1e6)
                             : "+Inf";
        Sample(out, "ovkhost_plugin_call_seconds_bucket", "le=\"" + le + "\"", cumulative);
    }
    // Exact to the nanosecond, as a counter of them would be.
    std::uint64_t sum = m_callTimeSumNanos.load(std::memory_order_relaxed);
    // Whole seconds and nanoseconds are printed as integers, avoiding a double's rounding. The
    // zero padding matters: 2000000050 ns is 2.000000050, not 2.50.
    char sumText[48];
    std::snprintf(sumText, sizeof sumText, "%llu.%09llu",
                  static_cast<unsigned long long>(sum / 1000000000u),
                  static_cast<unsigned long long>(sum % 1000000000u));
    out += std::string("ovkhost_plugin_call_seconds_sum ") + sumText + "\n";
    // Reuses the running total instead of counting again, so it equals the +Inf bucket, as the
    // format requires, even if calls finish meanwhile.
    Sample(out, "ovkhost_plugin_call_seconds_count", "", cumulative);

    Family(out, "ovkhost_refusals_total", "counter",
           "Connections and requests the host turned away, by reason.");
    // Reasons still at 0 are written too, so each series exists before its first refusal.
    for (std::size_t i = 0; i < kRefusalReasons; ++i)
        Sample(out, "ovkhost_refusals_total", std::string("reason=\"") + kRefusalNames[i] + "\"",
               m_refusals[i].load(std::memory_order_relaxed));

    Family(out, "ovkhost_wamp_sessions_open", "gauge", "WAMP sessions open (HELLO answered).");
    Sample(out, "ovkhost_wamp_sessions_open", "", gauges.wampSessionsOpen);
    Family(out, "ovkhost_wamp_sessions_total", "counter", "WAMP sessions opened since the start.");
    Sample(out, "ovkhost_wamp_sessions_total", "", m_wampSessions.load(std::memory_order_relaxed));
    Family(out, "ovkhost_wamp_subscriptions", "gauge", "Subscriptions of all WAMP sessions.");
    Sample(out, "ovkhost_wamp_subscriptions", "", gauges.subscriptions);
    Family(out, "ovkhost_wamp_calls_total", "counter", "WAMP calls handed to the plug-in.");
    Sample(out, "ovkhost_wamp_calls_total", "", m_wampCalls.load(std::memory_order_relaxed));
    Family(out, "ovkhost_wamp_events_delivered_total", "counter",
           "Card events queued to a WAMP subscription.");
    Sample(out, "ovkhost_wamp_events_delivered_total", "",
           m_eventsDelivered.load(std::memory_order_relaxed));
    Family(out, "ovkhost_wamp_events_dropped_total", "counter",
           "Card events a WAMP session could not take (its send queue was full or closed).");
    Sample(out, "ovkhost_wamp_events_dropped_total", "",
           m_eventsDropped.load(std::memory_order_relaxed));

    Family(out, "ovkhost_http_connections_open", "gauge",
           "HTTP connections open (WebSockets not counted).");
    Sample(out, "ovkhost_http_connections_open", "", gauges.httpConnections);
    Family(out, "ovkhost_uptime_seconds", "gauge", "Seconds since the host started.");
    out += "ovkhost_uptime_seconds " + Seconds(gauges.uptimeSeconds) + "\n";
    Family(out, "ovkhost_build_info", "gauge", "The host's version, as a label; always 1.");
    // The version is free text from the caller and needs escaping; the other labels come from
    // fixed tables and numbers.
    out += "ovkhost_build_info{version=\"" + LabelValue(gauges.version) + "\"} 1\n";
    ProcessFamilies(out, gauges);
    return out;
}

HostMetrics &Metrics() {
    // Made on first use, which C++ guarantees happens once even when several threads arrive
    // together.
    static HostMetrics metrics;
    return metrics;
}

} // namespace ovkhost
