#include "host/host_log.h"

#include <unistd.h>

#include <cerrno>

namespace ovkhost {
namespace {

void WriteLine(int fd, const std::string &prefix, const std::string &text) {
    std::string line = prefix + text + "\n";
    // One write per line keeps lines whole; the pipe reader (a test, journald) sees
    // each at once.
    const char *p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // nowhere left to report to
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

void LogInfo(const std::string &text) {
    WriteLine(STDOUT_FILENO, "ovkhost: ", text);
}
void LogWarning(const std::string &text) {
    WriteLine(STDERR_FILENO, "ovkhost: warning: ", text);
}
void LogError(const std::string &text) {
    WriteLine(STDERR_FILENO, "ovkhost: error: ", text);
}

} // namespace ovkhost
