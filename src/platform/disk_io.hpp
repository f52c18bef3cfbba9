#pragma once
// The Disk I/O reading of the performance score: megabytes per second over the machine's disks.
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kv::platform {

// Output of `iostat -d -c 1`: the last line that starts with a digit and holds a number wins;
// the sum of its values at positions 2, 5, 8, ... (each disk's MB/s column).
std::optional<float> parse_iostat_mbps(std::string_view output);
// Runs `iostat -d -c 1` (macOS) and parses its output.
std::optional<float> read_iostat_mbps();

// /proc/diskstats: sectors read and written on whole disks since boot, as MB/s over the uptime
// (the same meaning as iostat's first sample on macOS).
std::optional<float> parse_diskstats_mbps(std::string_view diskstats, const std::set<std::string>& whole_disks,
                                          double uptime_s);

// The platform's reading; none when it cannot be taken.
std::optional<float> read_disk_io_mbps();

}  // namespace kv::platform
