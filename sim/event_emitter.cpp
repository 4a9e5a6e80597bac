#include "sim/event_emitter.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tpxsim {
namespace {

#ifdef _WIN32
// A worker holds a reference on this library from its start to its very end, which it
// drops with FreeLibraryAndExitThread: no code of the library runs after that call, so
// an unload that finds the library's count at zero has no worker left inside it.
const char kInThisLibrary = 0;

HMODULE PinThisLibrary() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&kInThisLibrary), &module))
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot hold the engine library for its event thread");
    return module;
}
#endif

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

// One single event, or a sequence's blocks still to come.
struct EventEmitter::Delivery {
    std::string app;
    // A sequence looks its callback up before each block; a single event has it fixed.
    Resolver resolve;
    TpxEventCallback callback = nullptr;
    std::vector<std::vector<uint8_t>> blocks;
    std::size_t next = 0;
    // A single event's length and whether its data pointer is NULL, as they were given.
    uint32_t length = 0;
    bool passNull = false;
    std::chrono::milliseconds pause{0};
    Clock::time_point due;
    bool done = false;

    bool Sequence() const { return static_cast<bool>(resolve); }
};

bool EventEmitter::Emit(TpxEventCallback callback, const std::string &app, const uint8_t *data,
                        uint32_t length, bool wait) {
    auto delivery = std::make_shared<Delivery>();
    delivery->app = app;
    delivery->callback = callback;
    delivery->length = length;
    delivery->passNull = data == nullptr;
    std::vector<uint8_t> &block = delivery->blocks.emplace_back();
    if (data != nullptr)
        block.assign(data, data + length);
    // One spare byte keeps the copy's address non-NULL for a zero-length block.
    block.reserve(block.size() + 1);
    delivery->due = Clock::now();

    std::unique_lock<std::mutex> lock(mutex_);
    if (wait && worker_.joinable() && std::this_thread::get_id() == workerId_) {
        // The worker cannot wait for itself.
        lock.unlock();
        DeliverNext(*delivery);
        return true;
    }
    if (!QueueLocked(lock, delivery))
        return false;
    if (wait)
        changed_.wait(lock, [&delivery] { return delivery->done; });
    return true;
}

bool EventEmitter::EmitSequence(Resolver resolve, const std::string &app,
                                std::vector<std::vector<uint8_t>> blocks,
                                std::chrono::milliseconds pause) {
    auto delivery = std::make_shared<Delivery>();
    delivery->app = app;
    delivery->resolve = std::move(resolve);
    delivery->blocks = std::move(blocks);
    delivery->pause = pause;
    delivery->due = Clock::now() + pause;
    std::unique_lock<std::mutex> lock(mutex_);
    // A sequence that a Stop meets is cut short before its first block.
    if (stopping_ > 0 || delivery->blocks.empty())
        return true;
    return QueueLocked(lock, std::move(delivery));
}

bool EventEmitter::QueueLocked(std::unique_lock<std::mutex> &lock,
                               std::shared_ptr<Delivery> delivery) {
    // A worker being joined is still a thread: the next one starts once it is gone.
    changed_.wait(lock, [this] { return !joining_; });
    if (queue_.size() + (busy_ ? 1 : 0) >= kMaxQueuedDeliveries)
        return false;
    // The last worker ended by itself when it had nothing left; joining it is cheap.
    if (ended_)
        JoinLocked(lock);
    if (!worker_.joinable()) {
#ifdef _WIN32
        HMODULE pin = PinThisLibrary();
        try {
            worker_ = std::thread([this, pin] {
                Work();
                FreeLibraryAndExitThread(pin, 0);
            });
        } catch (...) {
            FreeLibrary(pin);
            throw;
        }
#else
        worker_ = std::thread([this] { Work(); });
#endif
        workerId_ = worker_.get_id();
    }
    queue_.push_back(std::move(delivery));
    changed_.notify_all();
    return true;
}

std::shared_ptr<EventEmitter::Delivery> EventEmitter::NextDueLocked(Clock::time_point now,
                                                                    Clock::time_point &wake) {
    if (stopping_ > 0) {
        // A Stop drops the rest of every sequence and delivers single events at once.
        auto sequences = std::stable_partition(
            queue_.begin(), queue_.end(),
            [](const std::shared_ptr<Delivery> &d) { return !d->Sequence(); });
        for (auto it = sequences; it != queue_.end(); ++it)
            (*it)->done = true;
        queue_.erase(sequences, queue_.end());
        changed_.notify_all();
    }
    wake = now;
    if (queue_.empty())
        return nullptr;
    // Oldest first among those due alike: a sequence goes back to the end after a block.
    auto first =
        std::min_element(queue_.begin(), queue_.end(),
                         [](const std::shared_ptr<Delivery> &a,
                            const std::shared_ptr<Delivery> &b) { return a->due < b->due; });
    if ((*first)->due > now && stopping_ == 0) {
        wake = (*first)->due;
        return nullptr;
    }
    std::shared_ptr<Delivery> next = std::move(*first);
    queue_.erase(first);
    return next;
}

bool EventEmitter::DeliverNext(Delivery &delivery) {
    if (!delivery.Sequence()) {
        Deliver(delivery.callback, delivery.app,
                delivery.passNull ? nullptr : delivery.blocks.front().data(), delivery.length);
        return false;
    }
    TpxEventCallback callback = delivery.resolve();
    if (callback == nullptr)
        return false;
    std::vector<uint8_t> &block = delivery.blocks[delivery.next++];
    block.reserve(block.size() + 1);
    Deliver(callback, delivery.app, block.data(), static_cast<uint32_t>(block.size()));
    return delivery.next < delivery.blocks.size();
}

void EventEmitter::Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            // Nothing waits: the engine keeps no thread while no events are in flight, and
            // the next event starts a new worker.
            workerId_ = std::thread::id();
            ended_ = true;
            changed_.notify_all();
            return;
        }
        Clock::time_point wake;
        std::shared_ptr<Delivery> delivery = NextDueLocked(Clock::now(), wake);
        if (!delivery) {
            changed_.wait_until(lock, wake);
            continue;
        }
        busy_ = true;
        lock.unlock();
        bool more = false;
        try {
            more = DeliverNext(*delivery);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "tpxsim: events for \"%s\" stopped: %s\n", delivery->app.c_str(),
                         e.what());
        }
        lock.lock();
        busy_ = false;
        if (more && stopping_ == 0) {
            delivery->due = Clock::now() + delivery->pause;
            queue_.push_back(std::move(delivery));
        } else {
            delivery->done = true;
        }
        changed_.notify_all();
    }
}

EventEmitter::~EventEmitter() {
#ifdef _WIN32
    // Runs under the loader lock, where a thread that is still ending (waiting for that
    // lock to leave the process) can never be joined, and nothing may be waited for. The
    // library is unloaded only once no worker holds it, so whatever worker is left has
    // dropped its hold and runs none of the library's code any more (or the unload is its
    // own, as it drops the last hold): letting it go is safe. While events are in flight
    // the worker holds the library and the host's FreeLibrary leaves it loaded, calling
    // callbacks that may be gone with their modules: a host calls tpxsim_stop_events (or
    // TPX_DeInit) before it unloads the engine whenever events may still be in flight.
    if (worker_.joinable()) {
        try {
            worker_.detach();
        } catch (...) {
            // The thread is past this library either way; there is nothing left to undo.
        }
    }
#else
    Stop();
    // Destroyed from a callback: the worker is this very thread, which runs on.
    if (worker_.joinable())
        worker_.detach();
#endif
}

void EventEmitter::Stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (worker_.joinable() && std::this_thread::get_id() == workerId_) {
        StopFromWorker(lock);
        return;
    }
    ++stopping_;
    changed_.notify_all();
    // Callbacks may queue more while this waits; those are delivered (or dropped) too.
    // With nothing left the worker ends by itself; it is joined here.
    changed_.wait(lock, [this] { return queue_.empty() && !busy_ && !joining_; });
    if (worker_.joinable())
        JoinLocked(lock);
    --stopping_;
}

void EventEmitter::JoinLocked(std::unique_lock<std::mutex> &lock) {
    std::thread worker = std::move(worker_);
    joining_ = true;
    lock.unlock();
    worker.join();
    lock.lock();
    // The worker set it as it ended, before the join returned.
    ended_ = false;
    joining_ = false;
    changed_.notify_all();
}

void EventEmitter::StopFromWorker(std::unique_lock<std::mutex> &lock) {
    ++stopping_;
    while (!queue_.empty()) {
        std::shared_ptr<Delivery> delivery = queue_.front();
        queue_.erase(queue_.begin());
        if (!delivery->Sequence()) {
            lock.unlock();
            DeliverNext(*delivery);
            lock.lock();
        }
        delivery->done = true;
        changed_.notify_all();
    }
    --stopping_;
}

} // namespace tpxsim
