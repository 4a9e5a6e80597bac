#include "platform/debug_sink.h"

#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace ovk::platform {

void DebugOutput(const char *line) {
    // One write per line keeps lines of concurrent threads apart.
    ssize_t ignored = ::write(2, line, std::strlen(line));
    (void)ignored;
}

int CurrentThreadId() {
    return static_cast<int>(::syscall(SYS_gettid));
}

} // namespace ovk::platform
