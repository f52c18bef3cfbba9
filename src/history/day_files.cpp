#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "history/history.hpp"
#include "util/store.hpp"
#include "util/time.hpp"

namespace kv::history {
namespace {

std::string local_date(std::time_t t) { return timeutil::format_local(t, "%Y-%m-%d"); }

// Parsed lines of one day file, kept between queries. Files are only ever appended to, so a
// file that grew is read from where the last complete line ended.
struct CachedDay {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t parsed_upto = 0;  // offset just after the last "\n" that was read
  std::vector<AggPoint> points;
};

struct DayCache {
  std::mutex mu;
  std::map<std::string, CachedDay> days;  // by full path
};

DayCache& cache() {
  static DayCache* c = new DayCache;
  return *c;
}

// Reads whole lines from offset on, appending parsed points; returns the offset after the last
// line feed. A last line without one may be half written: it is parsed into *tail but not kept.
off_t read_lines_from(int fd, off_t offset, std::vector<AggPoint>& points, std::optional<AggPoint>* tail) {
  std::string pending;
  char buf[65536];
  off_t pos = offset;
  auto parse = [](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return parse_point(line);
  };
  for (;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file, or a read error that ends this file
    pos += n;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (auto p = parse(std::string_view(pending).substr(start, nl - start))) points.push_back(std::move(*p));
      offset += static_cast<off_t>(nl + 1 - start);
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) *tail = parse(pending);
  return offset;
}

// Adds the points of one day file not older than `oldest`, through the cache.
void collect_day(const std::string& path, DayCache& c, double oldest, std::vector<AggPoint>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    c.days.erase(path);
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  CachedDay& day = c.days[path];
  if (day.dev != st.st_dev || day.ino != st.st_ino || st.st_size < day.parsed_upto) day = CachedDay{st.st_dev, st.st_ino, 0, {}};
  std::optional<AggPoint> tail;
  if (st.st_size > day.parsed_upto) day.parsed_upto = read_lines_from(fd, day.parsed_upto, day.points, &tail);
  ::close(fd);
  for (const auto& p : day.points)
    if (p.ts >= oldest) out.push_back(p);
  if (tail && tail->ts >= oldest) out.push_back(std::move(*tail));
}

}  // namespace

std::filesystem::path history_dir() { return store::data_dir() / "history"; }

std::string day_file_name(std::time_t when) { return local_date(when) + ".jsonl"; }

void append_point(const std::filesystem::path& dir, const AggPoint& point) { append_line(dir, serialize_point(point)); }

void append_line(const std::filesystem::path& dir, std::string line) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string path = (dir / day_file_name(std::time(nullptr))).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  line.push_back('\n');
  // A line cut short by a crash would swallow this one: start on a fresh line.
  struct stat st {};
  char last = '\n';
  if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
    line.insert(line.begin(), '\n');
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

std::vector<AggPoint> load_points(const std::filesystem::path& dir, std::uint64_t window_secs) {
  return load_points(dir, window_secs, timeutil::now_epoch());
}

std::vector<AggPoint> load_points(const std::filesystem::path& dir, std::uint64_t window_secs, double now) {
  const std::time_t now_s = static_cast<std::time_t>(now);
  const std::uint64_t days = window_secs / 86400;
  const double oldest = now - static_cast<double>(window_secs);
  std::vector<AggPoint> out;
  auto& c = cache();
  std::lock_guard lock(c.mu);
  for (std::uint64_t i = 0; i <= days; ++i) {
    collect_day((dir / day_file_name(now_s - static_cast<std::time_t>(i * 86400))).string(), c, oldest, out);
  }
  // Forget days that no query can reach any more.
  const std::string horizon = day_file_name(now_s - 31 * 86400);
  for (auto it = c.days.begin(); it != c.days.end();) {
    const std::string name = std::filesystem::path(it->first).filename().string();
    it = name < horizon ? c.days.erase(it) : std::next(it);
  }
  std::stable_sort(out.begin(), out.end(), [](const AggPoint& a, const AggPoint& b) { return a.ts < b.ts; });
  return out;
}

void prune_day_files(const std::filesystem::path& dir) {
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
}

}  // namespace kv::history
