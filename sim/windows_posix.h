// The few POSIX file calls the simulated engine makes, on Windows. Every file the engine
// writes is binary; Windows has no links for open() to refuse.
#ifndef OVK_SIM_WINDOWS_POSIX_H
#define OVK_SIM_WINDOWS_POSIX_H

namespace tpxsim {
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif
} // namespace tpxsim

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#define O_NOFOLLOW 0
#define O_CLOEXEC (_O_BINARY | _O_NOINHERIT)

inline int fsync(int fd) {
    return _commit(fd);
}
inline int mkdir(const char *path, int /*mode*/) {
    return _mkdir(path);
}
// A hard link fails when the name exists, as link() does.
inline int link(const char *from, const char *to) {
    if (CreateHardLinkA(to, from, nullptr))
        return 0;
    DWORD error = GetLastError();
    errno = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? EEXIST : EIO;
    return -1;
}
#endif

#endif
