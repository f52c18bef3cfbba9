#pragma once
// Minute history: one condensed point a minute, appended to a JSON-lines file per local day.
#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/snapshot.hpp"

namespace kv::history {

struct NameEntry;

// A process name, shared: the points in memory hold the same few hundred names thousands of
// times, and groups compare them by identity. A name's text lives once, for as long as some Name
// holds it, and is given back with the last one.
class Name {
 public:
  Name() = default;
  static Name of(std::string_view text);
  Name(const Name& o) noexcept;
  Name(Name&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Name& operator=(Name o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Name() { release(); }
  std::string_view view() const;
  const std::string& str() const;
  bool operator==(const Name& o) const { return p_ == o.p_; }
  // False for a default-constructed Name (which reads as the empty name).
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Name(NameEntry* p) : p_(p) {}
  void release() noexcept;
  NameEntry* p_ = nullptr;
};

// Distinct names held right now, by any Name.
std::size_t live_names();

// The longest process name history keeps, in bytes: longer ones (Linux can report a command's
// whole first argument) are cut at a character boundary when written and when read back.
constexpr std::size_t kMaxNameBytes = 255;
std::string_view history_name(std::string_view name);

// A process name's disk and network over a point's minute or bucket, bytes/s, and its GPU use
// (percent of the busiest engine), each summed over the name's processes: NaN where unknown
// (another user's processes, a system that does not say). The day-file line keeps them under
// short keys, written only where known. Replies list them in key order: those before the entry's
// "mem_gib" first.
enum IoRate : std::size_t { kDiskRead, kDiskWrite, kGpu, kNetReceive, kNetSend, kIoRates };
using IoRates = std::array<float, kIoRates>;
inline constexpr float kUnknownFigure = std::numeric_limits<float>::quiet_NaN();
inline constexpr IoRates kUnknownIo = {kUnknownFigure, kUnknownFigure, kUnknownFigure, kUnknownFigure, kUnknownFigure};
inline constexpr const char* kIoLineKeys[kIoRates] = {"dr", "dw", "g", "nr", "ns"};
inline constexpr const char* kIoReplyKeys[kIoRates] = {"disk_read", "disk_write", "gpu", "net_receive", "net_send"};

struct ProcPoint {
  Name n;
  float cpu = 0;
  std::uint64_t mem = 0;
  // The sum of cpu over the minutes merged into this entry (negative: one minute, its cpu), so
  // CPU time stays the real one whatever the bucket width. Not part of the day-file line.
  double cpu_minutes = -1;
  IoRates io = kUnknownIo;
  double cpu_sum() const { return cpu_minutes < 0 ? static_cast<double>(cpu) : cpu_minutes; }
};

// How many process groups a point keeps: the busiest by CPU, then the heaviest by disk (read and
// write), by network (receive and send) and by GPU among the rest, so that a build writing
// gigabytes, a sync client or a local model at low CPU still shows in rankings of disk written,
// data received or GPU use.
constexpr std::size_t kKeepByCpu = 10, kKeepByDisk = 3, kKeepByNetwork = 3, kKeepByGpu = 3;
// Beside them the busiest containers, as groups named "container:<name>" (their processes are
// counted under their own names too), so that history ranks containers like programs.
constexpr std::size_t kKeepContainers = 3;
inline constexpr std::string_view kContainerGroupPrefix = "container:";
constexpr std::size_t kMaxPointProcs = kKeepByCpu + kKeepByDisk + kKeepByNetwork + kKeepByGpu + kKeepContainers;

// A group's standing for that choice: its cpu, and its disk and network totals (negative: unknown).
struct GroupRank {
  float cpu = 0;
  float disk = -1;
  float net = -1;
  float gpu = -1;
};
GroupRank rank_of(float cpu, const IoRates& io);
// The groups to keep, as indices into `ranks`, highest cpu first (a stable order).
std::vector<std::size_t> groups_to_keep(const std::vector<GroupRank>& ranks);

struct AggPoint {
  double ts = 0;
  float cpu = 0;
  float mem = 0;
  std::uint64_t mem_used = 0;
  std::uint64_t mem_total = 0;
  std::vector<ProcPoint> procs;  // at most kMaxPointProcs, highest cpu first
  double cpu_minutes = -1;       // as ProcPoint::cpu_minutes, for the whole machine
  float gpu = kUnknownFigure;    // the busiest GPU's use; NaN without a GPU that says it
  // The samples a minute point was condensed from (20 while watched, 2 to 4 while not): written
  // to the day-file line as "samples" where known (0: not known). The fast day reader checks it
  // and leaves it out: no query needs it.
  std::uint32_t samples = 0;
  double cpu_sum() const { return cpu_minutes < 0 ? static_cast<double>(cpu) : cpu_minutes; }
};
constexpr std::uint64_t kMaxPointSamples = 100000;

// Condenses snapshots as they arrive, so the server keeps running sums rather than a minute of
// whole snapshots.
class MinuteAccumulator {
 public:
  void add(const collector::SystemSnapshot& s);
  bool empty() const { return count_ == 0; }
  AggPoint finish() const;

 private:
  struct Group {
    float cpu_sum = 0;
    std::uint64_t mem_sum = 0;
    std::uint64_t entries = 0;
    std::array<double, kIoRates> io_sum{};
    unsigned io_known = 0;  // bit per IoRate
  };
  std::size_t count_ = 0;
  float cpu_sum_ = 0, mem_sum_ = 0;
  double gpu_sum_ = 0;
  std::size_t gpu_count_ = 0;  // snapshots with a GPU reading
  double used_sum_ = 0;
  double last_ts_ = 0;
  std::uint64_t last_total_ = 0;
  std::map<std::string, Group, std::less<>> groups_;
  std::map<std::string, Group, std::less<>> containers_;  // by "container:<name>"
};

// The condensation of a non-empty list of snapshots, oldest first.
AggPoint aggregate_minute(const std::vector<collector::SystemSnapshot>& snapshots);
// n points into one (the same condensation applied to points).
AggPoint merge_points(std::span<const AggPoint> points);
// Data-anchored buckets: a bucket starts at its first point and holds points younger than width.
std::vector<AggPoint> bucket_points(const std::vector<AggPoint>& points, double width);

// Whether a day-file line's numbers lie in the ranges this program writes: a time from 1970 to
// year 5000, machine CPU and memory percentages from 0 to 100, a process's CPU up to 1024 cores,
// byte counts and rates up to 1 PiB (per second). A line with any number outside is not a point.
bool point_in_range(double ts, float cpu, float mem, std::uint64_t mem_used, std::uint64_t mem_total);
bool proc_in_range(float cpu, std::uint64_t mem, const IoRates& io = kUnknownIo);

// One compact line without its "\n".
std::string serialize_point(const AggPoint& p);
// Parses one line; none unless all six keys hold numbers of the right kind.
std::optional<AggPoint> parse_point(std::string_view line);

std::filesystem::path history_dir();
std::string day_file_name(std::time_t when);  // "YYYY-MM-DD.jsonl" of the local date

// Appends one line to today's file; failures are swallowed.
void append_point(const std::filesystem::path& dir, const AggPoint& point);
// Appends one line of any record kind (without its "\n") to today's file, the same way.
void append_line(const std::filesystem::path& dir, std::string line);
// Points not older than window_secs, ascending by ts, through the shared day cache (cache.hpp).
std::vector<AggPoint> load_points(const std::filesystem::path& dir, std::uint64_t window_secs);
std::vector<AggPoint> load_points(const std::filesystem::path& dir, std::uint64_t window_secs, double now);
// Deletes day files dated before today minus 30 days, then the binary forms left without a day
// file or by a writer that was killed (day_binary.hpp); other files are never touched.
void prune_day_files(const std::filesystem::path& dir);

}  // namespace kv::history
