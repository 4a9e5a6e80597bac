// An allocator that fails on request. The test program replaces malloc, calloc,
// realloc, free and the operators new and delete, and exports them, so the plug-in and
// the engine it loads allocate through them too.
//
// While a window is open on a thread, that thread's allocations are counted and the
// Nth of them fails (malloc returns null, operator new throws std::bad_alloc); the
// blocks the window handed out are tracked until freed, so a test can tell whether a
// call left any of them behind. Other threads are neither counted nor failed.
#ifndef OVK_TESTS_FAULT_FAILING_ALLOCATOR_H
#define OVK_TESTS_FAULT_FAILING_ALLOCATOR_H

#include <cstddef>
#include <cstdint>

namespace ovk::test {

// Opens the window on this thread; its allocation number failAt (from 1) fails, or
// none when failAt is 0.
void OpenAllocationWindow(uint64_t failAt);

struct AllocationWindowResult {
    uint64_t allocations = 0; // counted while the window was open
    bool failed = false;      // the Nth allocation was reached and failed
};
AllocationWindowResult CloseAllocationWindow();

// Blocks handed out inside any window that are not freed yet.
std::size_t LiveWindowBlocks();
// Forgets them (after a test has reported them).
void ForgetWindowBlocks();

// Allocations of the current thread stop counting while it lives (for work the test
// itself does inside a window, such as recording a host callback).
class AllocationWindowPause {
public:
    AllocationWindowPause();
    ~AllocationWindowPause();
    AllocationWindowPause(const AllocationWindowPause &) = delete;
    AllocationWindowPause &operator=(const AllocationWindowPause &) = delete;

private:
    bool m_wasOpen;
};

} // namespace ovk::test

#endif
