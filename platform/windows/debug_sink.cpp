#include "platform/debug_sink.h"

#include <windows.h>

namespace ovk::platform {

void DebugOutput(const char *line) {
    // One call per record: a debugger shows each call as a record of its own.
    OutputDebugStringA(line);
}

int CurrentThreadId() {
    return static_cast<int>(GetCurrentThreadId());
}

} // namespace ovk::platform
