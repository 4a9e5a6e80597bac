#include "failing_allocator.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <new>

namespace {

using MallocFn = void *(*)(std::size_t);
using CallocFn = void *(*)(std::size_t, std::size_t);
using ReallocFn = void *(*)(void *, std::size_t);
using FreeFn = void (*)(void *);

// The allocator this one stands in front of: libc's, or the sanitizer's when there is one.
MallocFn g_malloc = nullptr;
CallocFn g_calloc = nullptr;
ReallocFn g_realloc = nullptr;
FreeFn g_free = nullptr;

// dlsym may allocate while the real functions are looked up; that happens once, on the
// first allocation of the process, and is served from here and never given back.
alignas(std::max_align_t) char g_bootstrap[16384];
std::size_t g_bootstrapUsed = 0;
bool g_resolving = false;

bool FromBootstrap(const void *p) {
    auto *c = static_cast<const char *>(p);
    return c >= g_bootstrap && c < g_bootstrap + sizeof g_bootstrap;
}

void *BootstrapAllocate(std::size_t size) {
    std::size_t rounded = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    if (g_bootstrapUsed + rounded > sizeof g_bootstrap)
        std::abort();
    void *p = g_bootstrap + g_bootstrapUsed;
    g_bootstrapUsed += rounded;
    return p; // static storage: already zero
}

void Resolve() {
    g_resolving = true;
    g_malloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
    g_calloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
    g_realloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
    g_free = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
    g_resolving = false;
    if (!g_malloc || !g_calloc || !g_realloc || !g_free)
        std::abort();
}

bool Ready() {
    if (g_malloc)
        return true;
    if (g_resolving)
        return false;
    Resolve();
    return true;
}

// The window of this thread. Plain values with initial-exec TLS: reading them must not
// allocate, since it happens inside malloc.
__thread bool t_open __attribute__((tls_model("initial-exec"))) = false;
__thread uint64_t t_count __attribute__((tls_model("initial-exec"))) = 0;
__thread uint64_t t_failAt __attribute__((tls_model("initial-exec"))) = 0;
__thread bool t_failed __attribute__((tls_model("initial-exec"))) = false;

// Blocks handed out inside windows: an open-addressing set of addresses that needs no
// allocation of its own. Any thread may free such a block, so it is guarded.
constexpr std::size_t kTrackedSlots = 1 << 14;
constexpr uintptr_t kEmpty = 0, kRemoved = 1;
uintptr_t g_tracked[kTrackedSlots];
std::size_t g_trackedCount = 0;
std::atomic_flag g_trackedLock = ATOMIC_FLAG_INIT;
// Set only while blocks are tracked, so that most frees skip the lock.
std::atomic<bool> g_anyTracked{false};

class TrackedLock {
public:
    TrackedLock() {
        while (g_trackedLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~TrackedLock() { g_trackedLock.clear(std::memory_order_release); }
};

std::size_t Slot(uintptr_t p) {
    return (p >> 4) * 0x9E3779B97F4A7C15ULL % kTrackedSlots;
}

void Track(void *p) {
    TrackedLock lock;
    auto key = reinterpret_cast<uintptr_t>(p);
    for (std::size_t i = Slot(key), n = 0; n < kTrackedSlots; i = (i + 1) % kTrackedSlots, ++n) {
        if (g_tracked[i] == kEmpty || g_tracked[i] == kRemoved) {
            g_tracked[i] = key;
            ++g_trackedCount;
            g_anyTracked.store(true, std::memory_order_release);
            return;
        }
    }
    std::abort(); // more live window blocks than any call makes
}

void Untrack(void *p) {
    if (!p || !g_anyTracked.load(std::memory_order_acquire))
        return;
    TrackedLock lock;
    auto key = reinterpret_cast<uintptr_t>(p);
    for (std::size_t i = Slot(key), n = 0; n < kTrackedSlots; i = (i + 1) % kTrackedSlots, ++n) {
        if (g_tracked[i] == kEmpty)
            return;
        if (g_tracked[i] == key) {
            // Removed slots stay marked until the next window starts on an empty set.
            g_tracked[i] = kRemoved;
            if (--g_trackedCount == 0)
                g_anyTracked.store(false, std::memory_order_release);
            return;
        }
    }
}

// True when this allocation is the one to fail.
bool CountAndFail() {
    if (!t_open)
        return false;
    if (++t_count == t_failAt) {
        t_failed = true;
        return true;
    }
    return false;
}

void *Allocated(void *p) {
    if (p && t_open)
        Track(p);
    return p;
}

void *AllocateForNew(std::size_t size) {
    if (!Ready())
        return BootstrapAllocate(size);
    if (CountAndFail())
        return nullptr;
    return Allocated(g_malloc(size == 0 ? 1 : size));
}

void Release(void *p) {
    if (!p || FromBootstrap(p))
        return;
    Untrack(p);
    if (Ready())
        g_free(p);
}

} // namespace

extern "C" {

void *malloc(std::size_t size) {
    if (!Ready())
        return BootstrapAllocate(size);
    if (CountAndFail())
        return nullptr;
    return Allocated(g_malloc(size));
}

void *calloc(std::size_t count, std::size_t size) {
    if (!Ready())
        return BootstrapAllocate(count * size);
    if (CountAndFail())
        return nullptr;
    return Allocated(g_calloc(count, size));
}

void *realloc(void *p, std::size_t size) {
    if (p && FromBootstrap(p)) {
        void *moved = malloc(size);
        if (moved)
            std::memcpy(moved, p,
                        std::min<std::size_t>(size, g_bootstrap + sizeof g_bootstrap -
                                                        static_cast<char *>(p)));
        return moved;
    }
    if (!Ready())
        return BootstrapAllocate(size);
    if (CountAndFail())
        return nullptr;
    Untrack(p);
    return Allocated(g_realloc(p, size));
}

void free(void *p) {
    Release(p);
}

} // extern "C"

void *operator new(std::size_t size) {
    void *p = AllocateForNew(size);
    if (!p)
        throw std::bad_alloc();
    return p;
}
void *operator new[](std::size_t size) {
    return operator new(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return AllocateForNew(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return AllocateForNew(size);
}
void operator delete(void *p) noexcept {
    Release(p);
}
void operator delete[](void *p) noexcept {
    Release(p);
}
void operator delete(void *p, std::size_t) noexcept {
    Release(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    Release(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
    Release(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    Release(p);
}

namespace ovk::test {

void OpenAllocationWindow(uint64_t failAt) {
    {
        TrackedLock lock;
        if (g_trackedCount == 0)
            std::memset(g_tracked, 0, sizeof g_tracked);
    }
    t_count = 0;
    t_failAt = failAt;
    t_failed = false;
    t_open = true;
}

AllocationWindowResult CloseAllocationWindow() {
    t_open = false;
    AllocationWindowResult result;
    result.allocations = t_count;
    result.failed = t_failed;
    return result;
}

std::size_t LiveWindowBlocks() {
    TrackedLock lock;
    return g_trackedCount;
}

void ForgetWindowBlocks() {
    TrackedLock lock;
    std::memset(g_tracked, 0, sizeof g_tracked);
    g_trackedCount = 0;
    g_anyTracked.store(false, std::memory_order_release);
}

AllocationWindowPause::AllocationWindowPause() : m_wasOpen(t_open) {
    t_open = false;
}
AllocationWindowPause::~AllocationWindowPause() {
    t_open = m_wasOpen;
}

} // namespace ovk::test
