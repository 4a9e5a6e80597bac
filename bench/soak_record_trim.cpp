// Built into a copy of the simulated engine for the soak (engines/soak/tpx64.dll): the
// simulated engine keeps a record of every call for the tests that read them back, so
// in a host that serves load for minutes those records alone would grow by hundreds of
// megabytes. This copy forgets them every hundredth of a second (less often, the high
// water mark of the records still shows as growth), so what the soak measures is the
// host and the plug-in; everything else the engine does stays as it is.
#include "sim/sim_state.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

constexpr std::chrono::milliseconds kTrimEvery{10};

class RecordTrim {
public:
    RecordTrim() {
        // The engine's state exists before the thread and is destroyed after it.
        tpxsim::TheSim();
        m_thread = std::thread([this] { Run(); });
    }
    ~RecordTrim() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    RecordTrim(const RecordTrim &) = delete;
    RecordTrim &operator=(const RecordTrim &) = delete;

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_wake.wait_for(lock, kTrimEvery, [this] { return m_stop; })) {
            // Taken out under the engine's lock, released after it: engine calls wait
            // only for the swap.
            Json::Value records(Json::arrayValue);
            tpxsim::Sim &sim = tpxsim::TheSim();
            {
                std::lock_guard<std::mutex> simLock(sim.mutex);
                sim.state.records.swap(records);
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

RecordTrim g_recordTrim;

} // namespace
