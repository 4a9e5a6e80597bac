// The switchable diagnostic log: "[tid] [tag] message", at most kDebugLineBytes bytes.
#ifndef OVK_COMMON_DEBUG_LOG_H
#define OVK_COMMON_DEBUG_LOG_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ovk {

inline constexpr std::size_t kDebugLineBytes = 2048;

// The process-wide switch for code without a request handler at hand (engine event
// callbacks). Once on it stays on.
extern std::atomic<bool> g_logEnabled;

// Writes one line when enabled; formats nothing otherwise. A message that does not
// fit after the prefix is dropped and the line carries the prefix alone.
void DebugLog(bool enabled, const char *tag, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// The configured log level, or -1 when it cannot be read.
int32_t ReadLogLevel();

} // namespace ovk

#endif
