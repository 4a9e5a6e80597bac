// One owner for a file descriptor: it is closed exactly once, whichever way the code
// that opened it ends.
#ifndef OVK_PLATFORM_UNIQUE_FD_H
#define OVK_PLATFORM_UNIQUE_FD_H

#include <unistd.h>

namespace ovk::platform {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    // Takes fd over; a negative value (a failed open) owns nothing.
    explicit UniqueFd(int fd) noexcept : m_fd(fd < 0 ? -1 : fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : m_fd(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }

    int release() noexcept {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd < 0 ? -1 : fd;
    }
    // Closes now and answers close()'s result, where the last write errors of a file
    // show; the descriptor is gone either way.
    int Close() noexcept {
        int fd = release();
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int m_fd = -1;
};

} // namespace ovk::platform

#endif
