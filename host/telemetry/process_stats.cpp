/*
 * Reads this process's own figures from Linux's /proc and turns them into seconds, bytes and a
 * start time. ReadProcessStats fetches the stat line and the boot time and hands both, with the
 * machine's units, to ParseProcessStat, which opens no file itself. ReadDescriptorStats works
 * apart from them, by counting directory entries. No state is kept between calls, and a source
 * that cannot be opened or parsed gives nullopt.
 */
#include "host/telemetry/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace ovkhost {
namespace {

std::optional<std::string> ReadFile(const char *path) {
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    // Read to the end of the stream: files under /proc report a size of 0, so their length cannot
    // be asked first.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "btime N" of /proc/stat: when the machine booted, in seconds since 1970.
std::optional<std::uint64_t> BootTime() {
    auto text = ReadFile("/proc/stat");
    if (!text)
        return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("btime ", 0) == 0) {
            char *end = nullptr;
            unsigned long long value = std::strtoull(line.c_str() + 6, &end, 10);
            if (end != line.c_str() + 6)
                return value;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<ProcessStats> ParseProcessStat(std::string_view stat, long ticksPerSecond,
                                             long pageBytes, std::uint64_t bootTime) {
    // The command name (field 2) is in parentheses and may hold blanks and ')': the fields
    // after it start past the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string_view::npos || ticksPerSecond <= 0 || pageBytes <= 0)
        return std::nullopt;
    std::istringstream fields{std::string(stat.substr(close + 1))};
    // From field 3 (state) on; the ones wanted are 14, 15 (utime, stime), 22 (starttime),
    // 23 (vsize) and 24 (rss, in pages).
    std::string field;
    unsigned long long utime = 0, stime = 0, start = 0, vsize = 0;
    long long rss = 0;
    for (int number = 3; number <= 24; ++number) {
        if (!(fields >> field))
            return std::nullopt;
        char *end = nullptr;
        switch (number) {
        case 14:
            utime = std::strtoull(field.c_str(), &end, 10);
            break;
        case 15:
            stime = std::strtoull(field.c_str(), &end, 10);
            break;
        case 22:
            start = std::strtoull(field.c_str(), &end, 10);
            break;
        case 23:
            vsize = std::strtoull(field.c_str(), &end, 10);
            break;
        case 24:
            rss = std::strtoll(field.c_str(), &end, 10);
            break;
        default:
            // Goes to the next field past the check below: end is still null when nothing was
            // converted.
            continue;
        }
        // The whole field must be a number: "12x" leaves end on the x and refuses the line.
        if (end == field.c_str() || *end != '\0')
            return std::nullopt;
    }
    ProcessStats stats;
    double ticks = static_cast<double>(ticksPerSecond);
    // At 100 ticks a second, utime 250 and stime 50 give 3.0 seconds.
    stats.cpuSeconds = static_cast<double>(utime + stime) / ticks;
    stats.virtualBytes = vsize;
    // A negative page count would wrap to a huge unsigned number, so it becomes 0.
    stats.residentBytes =
        rss > 0 ? static_cast<std::uint64_t>(rss) * static_cast<std::uint64_t>(pageBytes) : 0;
    // The start is in ticks since boot: boot time 1000 and start 250 at 100 ticks a second give
    // 1002.5.
    stats.startTimeSeconds = static_cast<double>(bootTime) + static_cast<double>(start) / ticks;
    return stats;
}

std::optional<ProcessStats> ReadProcessStats() {
    auto stat = ReadFile("/proc/self/stat");
    auto boot = BootTime();
    if (!stat || !boot)
        return std::nullopt;
    // sysconf answers -1 when it fails, which the parser refuses.
    return ParseProcessStat(*stat, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE), *boot);
}

// Opening the directory takes a descriptor too, so a process with none left gets nullopt.
std::optional<DescriptorStats> ReadDescriptorStats() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::nullopt;
    DIR *fds = ::opendir("/proc/self/fd");
    if (!fds)
        return std::nullopt;
    DescriptorStats stats;
    // Descriptors are listed by number; the test for a dot leaves out "." and "..".
    while (const dirent *entry = ::readdir(fds))
        if (entry->d_name[0] != '.')
            ++stats.open;
    ::closedir(fds);
    // The directory being read is open itself.
    if (stats.open > 0)
        --stats.open;
    stats.max = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
    return stats;
}

} // namespace ovkhost
