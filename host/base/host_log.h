// The host's own output: progress and the access log on standard output, warnings and
// errors on standard error. Each line goes out whole, even from several threads, in the
// order logged; one writer thread puts them out within a millisecond, and all of them
// before the process exits. A stream the service manager connected to the journal gets
// each line with its priority in front.
#ifndef OVKHOST_HOST_LOG_H
#define OVKHOST_HOST_LOG_H

#include <chrono>
#include <string>
#include <vector>

namespace ovkhost {

void LogInfo(const std::string &text);    // "ovkhost: text"
void LogWarning(const std::string &text); // "ovkhost: warning: text"
void LogError(const std::string &text);   // "ovkhost: error: text"

// The last warnings written, oldest first, for the admin interface's status.
inline constexpr std::size_t kRecentWarnings = 20;
struct LoggedWarning {
    std::chrono::system_clock::time_point time;
    std::string text;
};
std::vector<LoggedWarning> RecentWarnings();

} // namespace ovkhost

#endif
