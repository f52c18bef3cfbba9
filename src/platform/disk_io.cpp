#include "platform/disk_io.hpp"

#include <charconv>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/machine.hpp"
#include "util/exec.hpp"
#include "util/text.hpp"

namespace kv::platform {

std::optional<float> parse_iostat_mbps(std::string_view output) {
  std::vector<float> last;
  for (auto raw : text::lines(output)) {
    const auto line = text::trim(raw);
    if (line.empty() || line[0] < '0' || line[0] > '9') continue;
    std::vector<float> nums;
    bool negative = false;  // sizes, transfers and rates never are: not a line of readings
    for (auto tok : text::split_whitespace(line))
      if (auto v = text::parse_f32(tok)) {
        nums.push_back(*v);
        negative = negative || *v < 0;
      }
    // A later line of readings replaces the earlier one, which is how the average since boot drops
    // out.
    if (!nums.empty() && !negative) last = std::move(nums);
  }
  if (last.empty()) return std::nullopt;
  float sum = 0;
  // Two disks printing "24.0 10 0.5 16.0 20 1.5" give 0.5 + 1.5 = 2.0. A line with fewer than
  // three numbers gives 0, not none.
  for (std::size_t i = 2; i < last.size(); i += 3) sum += last[i];
  return sum;
}

std::optional<float> read_iostat_mbps() {
  // The first report is the average since boot; the second covers the one second between them.
  auto r = exec::capture({"iostat", "-d", "-c", "2", "-w", "1"});
  if (!r) return std::nullopt;
  return parse_iostat_mbps(r->out);
}

std::optional<float> iostat_mbps_for_caller() {
  if (tools_kept_running()) return tool_disk_mbps();
  return read_iostat_mbps();
}

std::optional<double> parse_diskstats_sectors(std::string_view diskstats, const std::set<std::string>& whole_disks) {
  const auto split = parse_diskstats_split(diskstats, whole_disks);
  if (!split) return std::nullopt;
  return split->read + split->written;
}

std::optional<DiskSectors> parse_diskstats_split(std::string_view diskstats, const std::set<std::string>& whole_disks) {
  DiskSectors sectors;
  bool any = false;
  for (auto line : text::lines(diskstats)) {
    // major minor name reads merged sectors_read ms writes merged sectors_written ...
    const auto f = text::split_whitespace(line);
    // The name must match exactly: sda1 is passed over when the set holds sda, since its sectors
    // are already in the whole disk's count. The size test makes f[9] valid.
    if (f.size() < 10 || !whole_disks.count(std::string(f[2]))) continue;
    std::uint64_t rd = 0, wr = 0;
    std::from_chars(f[5].data(), f[5].data() + f[5].size(), rd);
    std::from_chars(f[9].data(), f[9].data() + f[9].size(), wr);
    sectors.read += static_cast<double>(rd);
    sectors.written += static_cast<double>(wr);
    any = true;
  }
  if (!any) return std::nullopt;
  return sectors;
}

std::optional<DiskRates> disk_rates(const DiskCounter& before, const DiskCounter& after) {
  const double dt = after.at_s - before.at_s;
  // Read and written are compared apart, because growth in one could hide a drop in the other.
  if (dt <= 0 || after.split.read < before.split.read || after.split.written < before.split.written) return std::nullopt;
  // 4096 sectors in 2 seconds are 4096 * 512 / 2 = 1048576 bytes/s.
  return DiskRates{(after.split.read - before.split.read) * 512.0 / dt, (after.split.written - before.split.written) * 512.0 / dt};
}

std::optional<float> disk_rate_mbps(const DiskCounter& before, const DiskCounter& after) {
  const double dt = after.at_s - before.at_s;
  if (dt <= 0 || after.sectors < before.sectors) return std::nullopt;
  // Sectors are always 512 bytes in /proc/diskstats, whatever the device's own sector size.
  return static_cast<float>((after.sectors - before.sectors) * 512.0 / 1048576.0 / dt);
}

namespace {
struct KeptDiskReadings {
  std::mutex mutex;
  std::optional<DiskCounter> previous, latest;
};
KeptDiskReadings& kept_disk_readings() {
  static KeptDiskReadings r;
  return r;
}
}  // namespace

void keep_disk_reading(const std::optional<DiskSectors>& sectors) {
  const double now_s = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  auto& r = kept_disk_readings();
  std::lock_guard lock(r.mutex);
  if (!sectors) {
    r.previous = r.latest = std::nullopt;
    return;
  }
  r.previous = r.latest;
  r.latest = DiskCounter{sectors->read + sectors->written, now_s, *sectors};
}

std::optional<DiskRates> kept_disk_rates() {
  auto& r = kept_disk_readings();
  std::lock_guard lock(r.mutex);
  if (!r.previous || !r.latest) return std::nullopt;
  return disk_rates(*r.previous, *r.latest);
}

std::optional<float> kept_disk_mbps() {
  auto& r = kept_disk_readings();
  std::lock_guard lock(r.mutex);
  if (!r.previous || !r.latest) return std::nullopt;
  return disk_rate_mbps(*r.previous, *r.latest);
}

}  // namespace kv::platform
