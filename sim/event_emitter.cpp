#include "sim/event_emitter.h"

#include <cstdio>
#include <exception>

namespace tpxsim {

void EventEmitter::Emit(TpxEventCallback callback, const std::string &app, const uint8_t *data,
                        uint32_t length, bool wait) {
    // One spare byte keeps the copy's address non-NULL for a zero-length block.
    auto block = std::make_shared<std::vector<uint8_t>>();
    if (data != nullptr)
        block->assign(data, data + length);
    block->reserve(block->size() + 1);
    const bool passNull = data == nullptr;
    auto done = std::make_shared<std::atomic<bool>>(false);

    std::thread thread([callback, app, block, passNull, length, done] {
        try {
            callback(app.c_str(), length, passNull ? nullptr : block->data());
        } catch (const std::exception &e) {
            std::fprintf(stderr, "tpxsim: event callback for \"%s\" threw: %s\n", app.c_str(),
                         e.what());
        } catch (...) {
            std::fprintf(stderr, "tpxsim: event callback for \"%s\" threw\n", app.c_str());
        }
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
    const std::thread::id self = std::this_thread::get_id();
    for (;;) {
        std::vector<Worker> pending;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending.swap(workers_);
        }
        if (pending.empty())
            return;
        // Joined without the lock: a running callback may emit again.
        for (Worker &w : pending) {
            if (w.thread.get_id() == self)
                w.thread.detach();
            else
                w.thread.join();
        }
    }
}

} // namespace tpxsim
