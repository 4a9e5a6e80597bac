// Built into a copy of the simulated engine for the WAMP latency measurement: once a
// page has registered for events, this calls the registered callback at a fixed rate
// from one event thread of the engine's own, as an engine with a reader thread does,
// with card events stamped with the monotonic clock, so the receiving client can tell
// how long the way from the engine's thread to its socket took.
//
// Configured by the environment of the process that loads the engine:
//   OVK_BENCH_EVENT_APP     applet name the page registers (required to run at all)
//   OVK_BENCH_EVENT_RATE    events per second (default 1000)
//   OVK_BENCH_EVENT_COUNT   events to deliver, then stop (default 10000)
//   OVK_BENCH_EVENT_SECONDS stop after this long whatever was delivered (default 120)
#include "sim/sim_state.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr long kMaxRate = 100000;
constexpr long kMaxCount = 10000000;
constexpr long kMaxSeconds = 3600;
// An in-progress event (code 4) with two argument bytes, then the stamp.
constexpr std::size_t kStampAt = 7;
constexpr std::size_t kBlockBytes = kStampAt + 8;

long Setting(const char *name, long fallback, long max) {
    const char *text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    return (*end || v <= 0 || v > max) ? fallback : v;
}

int64_t Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The callback registered for app, or null.
TpxEventCallback Registered(const std::string &app) {
    tpxsim::Sim &sim = tpxsim::TheSim();
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto it = sim.state.callbacks.find(app);
    return it == sim.state.callbacks.end() ? nullptr : it->second;
}

class RateDriver {
public:
    RateDriver() {
        const char *app = std::getenv("OVK_BENCH_EVENT_APP");
        if (!app || !*app)
            return;
        m_app = app;
        m_period = 1000000000 / Setting("OVK_BENCH_EVENT_RATE", 1000, kMaxRate);
        m_count = Setting("OVK_BENCH_EVENT_COUNT", 10000, kMaxCount);
        m_limit = Setting("OVK_BENCH_EVENT_SECONDS", 120, kMaxSeconds) * 1000000000;
        // Builds the engine's own state first, so it outlives this object.
        tpxsim::TheSim();
        m_thread = std::thread([this] { Run(); });
    }
    ~RateDriver() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void Run() {
        const int64_t start = Now();
        int64_t next = start;
        long delivered = 0;
        uint8_t block[kBlockBytes] = {0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x01};
        while (!m_stop && delivered < m_count && Now() - start < m_limit) {
            next += m_period;
            timespec due{static_cast<time_t>(next / 1000000000),
                         static_cast<long>(next % 1000000000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
            const int64_t stamp = Now();
            for (std::size_t i = 0; i < 8; ++i)
                block[kStampAt + i] = static_cast<uint8_t>(uint64_t(stamp) >> (56 - 8 * i));
            // Until the page has registered, ticks pass without an event.
            if (TpxEventCallback callback = Registered(m_app)) {
                callback(m_app.c_str(), sizeof block, block);
                ++delivered;
            }
        }
    }

    std::string m_app;
    int64_t m_period = 0;
    long m_count = 0;
    int64_t m_limit = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

RateDriver g_driver;

} // namespace
