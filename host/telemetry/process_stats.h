// What the kernel tells of this process, for the process_* metrics every Prometheus
// exporter has: CPU time, memory, descriptors and the start time.
#ifndef OVKHOST_PROCESS_STATS_H
#define OVKHOST_PROCESS_STATS_H

#include <cstdint>
#include <optional>
#include <string_view>

namespace ovkhost {

struct ProcessStats {
    double cpuSeconds = 0; // user and system time
    std::uint64_t residentBytes = 0;
    std::uint64_t virtualBytes = 0;
    double startTimeSeconds = 0; // since 1970-01-01 UTC
};

// The fields of /proc/<pid>/stat that ProcessStats holds, with the clock ticks per second
// and the page size of this machine and the boot time (seconds since 1970) from
// /proc/stat. Nothing when the text is not such a line.
std::optional<ProcessStats> ParseProcessStat(std::string_view stat, long ticksPerSecond,
                                             long pageBytes, std::uint64_t bootTime);

// This process's, read now; nothing when /proc cannot be read.
std::optional<ProcessStats> ReadProcessStats();

struct DescriptorStats {
    std::uint64_t open = 0;
    std::uint64_t max = 0; // the soft limit
};
std::optional<DescriptorStats> ReadDescriptorStats();

} // namespace ovkhost

#endif
