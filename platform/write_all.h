// Writes a whole buffer to a descriptor, past short writes and interrupted calls.
#ifndef OVK_PLATFORM_WRITE_ALL_H
#define OVK_PLATFORM_WRITE_ALL_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace ovk::platform {

// False when a write fails (errno says why) or writes nothing.
inline bool WriteAll(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace ovk::platform

#endif
