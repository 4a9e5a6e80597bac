/*
 * Runs callbacks on threads of their own and keeps those threads for joining. Emit and
 * EmitSequence pack their arguments into a closure, Start runs it on a new thread, and Deliver
 * makes the call itself. Unless the caller waits, the thread goes into workers_ with a done flag,
 * by which a later Start finds and reaps the finished ones. JoinAll raises stopping_ to cut
 * sequences short, then empties workers_ until nothing new turns up. mutex_ guards the list and
 * stopMutex_ the stop count.
 */
#include "sim/event_emitter.h"

#include <cstdio>
#include <exception>

namespace tpxsim {
namespace {

// An exception that left a thread's function would end the process through std::terminate, so both
// handlers stop it here and only report it.
void Deliver(TpxEventCallback callback, const std::string &app, const uint8_t *data,
             uint32_t length) {
    try {
        callback(app.c_str(), length, data);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tpxsim: event callback for \"%s\" threw: %s\n", app.c_str(),
                     e.what());
    } catch (...) {
        std::fprintf(stderr, "tpxsim: event callback for \"%s\" threw\n", app.c_str());
    }
}

} // namespace

void EventEmitter::Emit(TpxEventCallback callback, const std::string &app, const uint8_t *data,
                        uint32_t length, bool wait) {
    // One spare byte keeps the copy's address non-NULL for a zero-length block.
    auto block = std::make_shared<std::vector<uint8_t>>();
    if (data != nullptr)
        block->assign(data, data + length);
    block->reserve(block->size() + 1);
    const bool passNull = data == nullptr;
    // The closure holds its own copy of app and shares ownership of the block, so the caller's
    // data may go away once Emit returns.
    Start([callback, app, block, passNull,
           length] { Deliver(callback, app, passNull ? nullptr : block->data(), length); },
          wait);
}

void EventEmitter::EmitSequence(Resolver resolve, const std::string &app,
                                std::vector<std::vector<uint8_t>> blocks,
                                std::chrono::milliseconds pause) {
    auto shared = std::make_shared<std::vector<std::vector<uint8_t>>>(std::move(blocks));
    Start(
        [this, resolve = std::move(resolve), app, shared, pause] {
            for (std::vector<uint8_t> &block : *shared) {
                if (!Pause(pause))
                    return;
                TpxEventCallback callback = resolve();
                if (callback == nullptr)
                    return;
                block.reserve(block.size() + 1);
                Deliver(callback, app, block.data(), static_cast<uint32_t>(block.size()));
            }
        },
        false);
}

void EventEmitter::Start(std::function<void()> body, bool wait) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([body = std::move(body), done] {
        body();
        // Set as the thread's last step, so a join after seeing true waits only for the thread to
        // exit.
        done->store(true);
    });
    if (wait) {
        thread.join();
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ReapFinishedLocked();
    workers_.push_back(Worker{std::move(thread), std::move(done)});
}

bool EventEmitter::Pause(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    // wait_for returns the predicate's value: false after a full pause, true on a stop. The
    // predicate is tested before sleeping, so a stop already under way ends even a zero pause with
    // false.
    return !stopChanged_.wait_for(lock, pause, [this] { return stopping_ > 0; });
}

void EventEmitter::ReapFinishedLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void EventEmitter::JoinAll() {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        // A count, not a flag: when two JoinAll calls overlap, the first to finish lowers it from
        // 2 to 1 and sequences still stop for the other.
        ++stopping_;
    }
    stopChanged_.notify_all();
    const std::thread::id self = std::this_thread::get_id();
    for (;;) {
        std::vector<Worker> pending;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending.swap(workers_);
        }
        if (pending.empty())
            break;
        // Joined without the lock: a running callback may emit again.
        for (Worker &w : pending) {
            // A thread cannot join itself; std::thread::join would fail with a deadlock error.
            if (w.thread.get_id() == self)
                w.thread.detach();
            else
                w.thread.join();
        }
    }
    std::lock_guard<std::mutex> lock(stopMutex_);
    --stopping_;
}

} // namespace tpxsim
