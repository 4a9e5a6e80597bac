// Delivers events to registered callbacks from threads of the engine's own, the way
// the real engine calls back. Every thread it starts is joined before the library
// goes away, so no callback runs after unload.
#ifndef OVK_SIM_EVENT_EMITTER_H
#define OVK_SIM_EVENT_EMITTER_H

#include "tpx_api.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tpxsim {

class EventEmitter {
public:
    EventEmitter() = default;
    EventEmitter(const EventEmitter &) = delete;
    EventEmitter &operator=(const EventEmitter &) = delete;
    ~EventEmitter() { JoinAll(); }

    // Calls callback(app, length, copy of data) on a new thread. A NULL data pointer is
    // passed on as NULL. wait joins the thread before returning. Throws
    // std::system_error when no thread can be started.
    void Emit(TpxEventCallback callback, const std::string &app, const uint8_t *data,
              uint32_t length, bool wait);

    // The callback of the moment for an applet, or nullptr when there is none.
    using Resolver = std::function<TpxEventCallback()>;

    // Delivers blocks one after the other from one new thread, each after a pause.
    // The callback is looked up afresh before each block, so unregistering stops the
    // rest; so does JoinAll, which also cuts the pauses short. Throws
    // std::system_error when no thread can be started.
    void EmitSequence(Resolver resolve, const std::string &app,
                      std::vector<std::vector<uint8_t>> blocks, std::chrono::milliseconds pause);

    // Joins every outstanding thread, including those that callbacks start meanwhile.
    // Called from a callback, it leaves that callback's own thread running (detached).
    void JoinAll();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Joins the threads that have finished, so a long run does not pile them up.
    void ReapFinishedLocked();

    // Starts body on a thread of its own and keeps it for joining.
    void Start(std::function<void()> body, bool wait);
    // Waits for pause; false when JoinAll asked the sequences to stop meanwhile.
    bool Pause(std::chrono::milliseconds pause);

    std::mutex mutex_;
    std::vector<Worker> workers_;
    std::mutex stopMutex_;
    std::condition_variable stopChanged_;
    unsigned stopping_ = 0; // JoinAll calls in progress
};

} // namespace tpxsim

#endif
