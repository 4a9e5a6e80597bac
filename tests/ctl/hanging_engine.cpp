// An engine library that loads as none should: it starts a helper, closes every descriptor
// it inherited, and never returns. The helper's pid goes to $OVK_TEST_HELPER_PID_FILE, so
// that a test can see it ended with the loading process.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

__attribute__((constructor)) void HangAfterClosing() {
    const pid_t helper = fork();
    if (helper == 0) {
        for (;;)
            pause();
    }
    if (const char *path = std::getenv("OVK_TEST_HELPER_PID_FILE")) {
        char text[32];
        const int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(helper));
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (write(fd, text, static_cast<std::size_t>(length)) != length)
                std::perror("hanging engine: pid file");
            close(fd);
        }
    }
    for (int fd = 3; fd < 1024; ++fd)
        close(fd);
    for (;;)
        pause();
}

} // namespace
