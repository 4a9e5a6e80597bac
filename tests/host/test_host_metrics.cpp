/*
 * Checks what the host reports about itself: how a request target becomes an API label, how
 * plug-in calls and requests turn into Prometheus text, and what becomes of an admin reader that
 * falls behind. The two Prometheus tests fill a fresh HostMetrics, render it once and look for
 * exact sample lines in the result. The queue test publishes through an AdminEventHub and reads
 * from the queue that subscribing returned.
 */
#include "host/telemetry/host_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "host/telemetry/admin_events.h"

namespace ovkhost {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// The sample line of name with labels, or "" when the text has none.
std::string Line(const std::string &text, const std::string &prefix) {
    // The newline in front and the space behind make prefix match a whole series name with its
    // labels, not a part of a longer one. A sample on the very first line of the text would not be
    // found.
    auto at = text.find("\n" + prefix + " ");
    if (at == std::string::npos)
        return "";
    auto end = text.find('\n', at + 1);
    // at is the newline before the sample, so the line starts one further on, and the length
    // leaves out the newline that ends it.
    return text.substr(at + 1, end - at - 1);
}

TEST(ApiLabel, OnlyPlainValuesUpTo255AreTheirOwnLabel) {
    struct Case {
        const char *target;
        int label;
    };
    const Case cases[] = {
        {"/security/ovk/tpxdata?API=11", 11},
        {"/security/ovk/tpxdata?API=0", 0},
        {"/security/ovk/tpxdata?API=255", 255},
        {"/security/ovk/tpxdata?API=256", kApiOther},
        {"/security/ovk/tpxdata?API=0011", kApiOther}, // would be the 11 of another text
        {"/security/ovk/tpxdata?API=-1", kApiOther},
        {"/security/ovk/tpxdata?API=+5", kApiOther},
        {"/security/ovk/tpxdata?API=", kApiOther},
        {"/security/ovk/tpxdata?API=5x", kApiOther},
        {"/security/ovk/tpxdata?API=1&API=21", 21}, // the dispatcher reads the last
        // Long digit runs are read no further than a label could reach (no overflow).
        {"/security/ovk/tpxdata?API=4294967317", kApiOther},
        {"/security/ovk/tpxdata?x=1", kApiNone},
        {"/security/ovk/tpxdata", kApiNone},
    };
    // Every value that is not plain shares kApiOther, while a target without the key gets
    // kApiNone. This bounds the set of labels, whatever targets are requested.
    for (const Case &c : cases)
        EXPECT_EQ(ApiLabel(c.target), c.label) << c.target;
}

TEST(Prometheus, ABucketHoldsWhatTookAtMostItsBound) {
    HostMetrics metrics;
    metrics.ObservePluginCall(microseconds(50));                  // on the first bound
    metrics.ObservePluginCall(microseconds(50) + nanoseconds(1)); // just past it
    metrics.ObservePluginCall(std::chrono::seconds(6));           // past the last
    // Buckets are cumulative: 50 us is the bound 5e-05 itself and counts there, 50.001 us first
    // counts at 0.0001, and the 6 s call appears only in +Inf. That gives 1, 2, 2 and 3, and a sum
    // of 0.00005 + 0.000050001 + 6 = 6.000100001.
    std::string text = metrics.RenderPrometheus({});
    EXPECT_EQ(Line(text, "ovkhost_plugin_call_seconds_bucket{le=\"5e-05\"}"),
              "ovkhost_plugin_call_seconds_bucket{le=\"5e-05\"} 1");
    EXPECT_EQ(Line(text, "ovkhost_plugin_call_seconds_bucket{le=\"0.0001\"}"),
              "ovkhost_plugin_call_seconds_bucket{le=\"0.0001\"} 2");
    EXPECT_EQ(Line(text, "ovkhost_plugin_call_seconds_bucket{le=\"5\"}"),
              "ovkhost_plugin_call_seconds_bucket{le=\"5\"} 2");
    EXPECT_EQ(Line(text, "ovkhost_plugin_call_seconds_bucket{le=\"+Inf\"}"),
              "ovkhost_plugin_call_seconds_bucket{le=\"+Inf\"} 3");
    EXPECT_EQ(Line(text, "ovkhost_plugin_call_seconds_count"),
              "ovkhost_plugin_call_seconds_count 3");
    EXPECT_EQ(Line(text, "ovkhost_plugin_call_seconds_sum"),
              "ovkhost_plugin_call_seconds_sum 6.000100001");
}

TEST(Prometheus, RequestsCarryRouteApiAndStatus) {
    HostMetrics metrics;
    metrics.CountRequest(RequestRoute::Tpxdata, 11, 200);
    metrics.CountRequest(RequestRoute::Tpxdata, 11, 200);
    metrics.CountRequest(RequestRoute::Tpxdata, kApiOther, 200);
    metrics.CountRequest(RequestRoute::Health, kApiNone, 403);
    std::string text = metrics.RenderPrometheus({});
    EXPECT_NE(text.find("# TYPE ovkhost_http_requests_total counter\n"), std::string::npos);
    // The newline at the end belongs to the match: without it a count of 20 would pass for the
    // expected 2.
    EXPECT_NE(
        text.find("\novkhost_http_requests_total{route=\"tpxdata\",api=\"11\",status=\"200\"} 2\n"),
        std::string::npos)
        << text;
    EXPECT_NE(
        text.find(
            "\novkhost_http_requests_total{route=\"tpxdata\",api=\"other\",status=\"200\"} 1\n"),
        std::string::npos);
    EXPECT_NE(
        text.find("\novkhost_http_requests_total{route=\"health\",api=\"\",status=\"403\"} 1\n"),
        std::string::npos);
}

TEST(AdminEventQueue, AReaderThatLetsItFillIsDroppedNotSlowedFor) {
    AdminEventHub hub;
    int wakes = 0;
    auto queue = hub.Subscribe(2, [&wakes] { ++wakes; });
    Json::Value event(Json::objectValue);
    event["type"] = "refusal";
    hub.Publish(event);
    hub.Publish(event);
    std::deque<std::string> lines;
    EXPECT_TRUE(queue->Take(lines));
    EXPECT_EQ(lines.size(), 2u);
    for (int i = 0; i < 3; ++i)
        hub.Publish(event); // the third finds the queue full
    lines.clear();
    // Two events were still waiting when the third found no room, yet Take hands out none of them:
    // an overflow ends the reading instead of leaving a gap in it.
    EXPECT_FALSE(queue->Take(lines));
    EXPECT_TRUE(lines.empty());
    // Each Publish woke the reader once, 2 before the Take and 3 after it. The one that overflowed
    // counts too, so a sleeping reader learns that it was dropped.
    EXPECT_EQ(wakes, 5);
    hub.Unsubscribe(queue);
    EXPECT_FALSE(hub.HasReaders());
}

} // namespace
} // namespace ovkhost
