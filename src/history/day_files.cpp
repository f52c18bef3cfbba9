/*
 * Appends points as JSON lines to one file per local day and deletes day files past thirty days.
 * Writes go straight to the file, while reads go through the shared cache. The date format must
 * keep sorting as text, since pruning compares names.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "history/cache.hpp"
#include "history/day_binary.hpp"
#include "history/history.hpp"
#include "util/store.hpp"
#include "util/time.hpp"

namespace kv::history {
namespace {

std::string local_date(std::time_t t) { return timeutil::format_local(t, "%Y-%m-%d"); }

}  // namespace

std::filesystem::path history_dir() { return store::data_dir() / "history"; }

std::string day_file_name(std::time_t when) { return local_date(when) + ".jsonl"; }

void append_point(const std::filesystem::path& dir, const AggPoint& point) { append_line(dir, serialize_point(point)); }

// The clock at writing picks the file, not the point's ts, so a point taken just before midnight
// can land in the next day's file.
void append_line(const std::filesystem::path& dir, std::string line) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  (void)store::append_line(dir / day_file_name(std::time(nullptr)), std::move(line));  // failures are swallowed, as documented
}

std::vector<AggPoint> load_points(const std::filesystem::path& dir, std::uint64_t window_secs) {
  return load_points(dir, window_secs, timeutil::now_epoch());
}

std::vector<AggPoint> load_points(const std::filesystem::path& dir, std::uint64_t window_secs, double now) {
  return shared_history_cache().load_points(dir, window_secs, now);
}

void prune_day_files(const std::filesystem::path& dir) {
  // Thirty days back: at noon on 2026-03-31 this gives 2026-03-01, so 2026-02-28.jsonl goes and
  // 2026-03-01.jsonl stays.
  const std::string cutoff = local_date(std::time(nullptr) - 2592000);
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    constexpr std::string_view ext = ".jsonl";
    if (name.size() < ext.size() || name.substr(name.size() - ext.size()) != ext) continue;
    if (name.substr(0, name.size() - ext.size()) < cutoff) ::unlink((dir / std::string(name)).c_str());
  }
  closedir(d);
  // Runs after the unlinks, so the forms of day files just removed go too.
  sweep_day_binaries(dir);
}

}  // namespace kv::history
