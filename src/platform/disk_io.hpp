#pragma once
// The Disk I/O reading of the performance score: megabytes per second over the machine's disks.
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kv::platform {

// Output of `iostat -d`: the last line that starts with a digit and holds a number wins;
// the sum of its values at positions 2, 5, 8, ... (each disk's MB/s column).
std::optional<float> parse_iostat_mbps(std::string_view output);
// Runs `iostat -d -c 2 -w 1` (macOS) and parses its output: the last report, one second long.
std::optional<float> read_iostat_mbps();
// The same reading for its caller: a long-running one (keep_tools_running) never waits on the
// tool and gets the streaming iostat's latest reading; a one-shot command waits for its one run.
std::optional<float> iostat_mbps_for_caller();

// /proc/diskstats: sectors read and written on whole disks since boot; none without a whole disk.
std::optional<double> parse_diskstats_sectors(std::string_view diskstats, const std::set<std::string>& whole_disks);

// The same, read and written apart.
struct DiskSectors {
  double read = 0, written = 0;
};
std::optional<DiskSectors> parse_diskstats_split(std::string_view diskstats, const std::set<std::string>& whole_disks);

// One reading of the disks' counters at a moment of a steady clock.
struct DiskCounter {
  double sectors = 0;
  double at_s = 0;
  DiskSectors split;
};
// MB/s between two readings; none when no time passed or a counter went back (a disk removed).
std::optional<float> disk_rate_mbps(const DiskCounter& before, const DiskCounter& after);

// Bytes/s read and written between two readings; none as for disk_rate_mbps.
struct DiskRates {
  double read = 0, write = 0;
};
std::optional<DiskRates> disk_rates(const DiskCounter& before, const DiskCounter& after);

// The process's two latest readings of the disks, shared by every sampler: keep_disk_reading
// makes a reading (none when the system could not tell, which forgets both) the latest; the
// rates come from the two kept ones, none before there are two.
void keep_disk_reading(const std::optional<DiskSectors>& sectors);
std::optional<DiskRates> kept_disk_rates();
std::optional<float> kept_disk_mbps();

// Reads the counters now, where the OS keeps them (Linux); the sampler calls it with each CPU reading.
void note_disk_counters();

// The platform's reading over the latest interval; none when it cannot be taken (Linux: before
// two readings of the counters were noted).
std::optional<float> read_disk_io_mbps();
// The same interval, read and written apart; none where the OS keeps no such counters.
std::optional<DiskRates> read_disk_rates();

}  // namespace kv::platform
