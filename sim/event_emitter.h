// Delivers events to registered callbacks from one thread of the engine's own, the way
// the real engine calls back. Deliveries wait in a bounded queue; the worker is started
// by the first event and ends by itself once nothing waits, so an engine with no events
// in flight has no thread of its own and can be unloaded at any time, also where the
// system's loader forbids joining a thread that is ending. Stop delivers or drops what
// waits and joins the worker; a host calls it (tpxsim_stop_events or TPX_DeInit) before
// it unloads the engine while events may be in flight, so no callback runs after unload.
#ifndef OVK_SIM_EVENT_EMITTER_H
#define OVK_SIM_EVENT_EMITTER_H

#include "tpx_api.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tpxsim {

// Deliveries waiting at once (a single event, or the rest of a card tap's events). A
// person taps a card a few times a second at most and a tap's events take 1.2 s, so a
// handful wait at any time; the bound keeps a flood of taps from piling up memory and
// callback work without end.
inline constexpr std::size_t kMaxQueuedDeliveries = 64;

class EventEmitter {
public:
    EventEmitter() = default;
    EventEmitter(const EventEmitter &) = delete;
    EventEmitter &operator=(const EventEmitter &) = delete;
    // Where unloading may join a thread, a backstop that stops the worker; on Windows it
    // only lets go of a worker that has already left (see the definition).
    ~EventEmitter();

    // Calls callback(app, length, copy of data) on the worker. A NULL data pointer is
    // passed on as NULL. wait returns once the callback has returned (called from a
    // callback, it runs the callback there and then). false when kMaxQueuedDeliveries
    // wait already. Throws std::system_error when the worker cannot be started.
    bool Emit(TpxEventCallback callback, const std::string &app, const uint8_t *data,
              uint32_t length, bool wait);

    // The callback of the moment for an applet, or nullptr when there is none.
    using Resolver = std::function<TpxEventCallback()>;

    // Delivers blocks one after the other on the worker, each after a pause; other
    // deliveries go on meanwhile. The callback is looked up afresh before each block, so
    // unregistering stops the rest; so does Stop, which also cuts the pauses short.
    // false when kMaxQueuedDeliveries wait already. Throws std::system_error when the
    // worker cannot be started.
    bool EmitSequence(Resolver resolve, const std::string &app,
                      std::vector<std::vector<uint8_t>> blocks, std::chrono::milliseconds pause);

    // Delivers the single events still waiting, drops the rest of every sequence, and
    // joins the worker as it ends, also one that callbacks start meanwhile; the next
    // event starts a new one. Called from a callback, it delivers what waits there and then and
    // leaves the worker running, since a thread cannot join itself.
    void Stop();

private:
    struct Delivery;
    using Clock = std::chrono::steady_clock;

    // Queues delivery, starting the worker when there is none. Holds lock.
    bool QueueLocked(std::unique_lock<std::mutex> &lock, std::shared_ptr<Delivery> delivery);
    void Work();
    // The delivery to make next; null when none is due. Holds the lock.
    std::shared_ptr<Delivery> NextDueLocked(Clock::time_point now, Clock::time_point &wake);
    // Makes the delivery's next call, without the lock; false when it has no more.
    static bool DeliverNext(Delivery &delivery);
    void StopFromWorker(std::unique_lock<std::mutex> &lock);
    // Joins worker_ without the lock, which it holds again on return; others wait for
    // joining_ meanwhile, so no second worker starts before this one is gone.
    void JoinLocked(std::unique_lock<std::mutex> &lock);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Delivery>> queue_;
    std::thread worker_;
    std::thread::id workerId_;
    bool busy_ = false;     // the worker is in a callback
    bool ended_ = false;    // worker_ has left its loop and is still to be joined
    bool joining_ = false;  // a worker is being joined without the lock
    unsigned stopping_ = 0; // Stop calls in progress
};

} // namespace tpxsim

#endif
