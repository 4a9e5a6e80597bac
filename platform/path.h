// The separator that joins a directory and a name in a file path.
#ifndef OVK_PLATFORM_PATH_H
#define OVK_PLATFORM_PATH_H

namespace ovk::platform {

#ifdef _WIN32
inline constexpr char kPathSeparator[] = "\\";
#else
inline constexpr char kPathSeparator[] = "/";
#endif

} // namespace ovk::platform

#endif
