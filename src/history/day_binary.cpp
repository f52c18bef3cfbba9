#include "history/day_binary.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <type_traits>

#include "history/day_reader.hpp"
#include "util/fd.hpp"

namespace kv::history {
namespace {

// Bump on any change of the layout below or of what the tables mean.
// 2: each process entry carries its disk and network rates.
// 3: the rates are a column of their own, left out when no entry knows any.
constexpr std::uint32_t kVersion = 3;
constexpr char kMagic[8] = {'K', 'V', 'D', 'A', 'Y', 'B', 'I', 'N'};
// Written in the host's byte order: a form carried to a machine of the other order reads as
// damaged and is made again from the JSON.
constexpr std::uint32_t kOrderMark = 0x01020304;
constexpr std::string_view kSuffix = ".jsonl.bin";

struct Header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t order_mark;
  std::uint64_t dev, ino;
  std::int64_t size, mtime_sec, mtime_nsec;
  std::uint64_t points, procs, names, name_bytes;
  std::uint64_t ios;       // 0, or one per process entry
  std::uint64_t checksum;  // of everything after the header
};

// The tables are stored as they lie in memory: reading them back is one copy, no parsing.
static_assert(std::is_trivially_copyable_v<CompactPoint> && sizeof(CompactPoint) == 40);
static_assert(std::is_trivially_copyable_v<CompactProc> && sizeof(CompactProc) == 16);
static_assert(std::is_trivially_copyable_v<IoRates> && sizeof(IoRates) == 16);
static_assert(std::is_trivially_copyable_v<Header> && sizeof(Header) == 104);

// Catches torn and flipped bytes, not malice: the file is the user's own cache.
class Checksum {
 public:
  void add(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      h_ = (h_ ^ w) * 0x100000001b3ULL;
      h_ ^= h_ >> 29;
    }
    for (; n > 0; ++p, --n) h_ = (h_ ^ *p) * 0x100000001b3ULL;
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

bool read_exact(int fd, void* data, std::size_t n, off_t at) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r, n -= static_cast<std::size_t>(r), at += r;
  }
  return true;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w, n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool same_file(const Header& h, const platform::FileId& id) {
  return id.present && h.dev == id.dev && h.ino == id.ino && h.size == id.size && h.mtime_sec == id.mtime_sec &&
         h.mtime_nsec == id.mtime_nsec;
}

bool read_into(int fd, const platform::FileId& id, PointTable& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  Header h{};
  if (file_size < sizeof h || !read_exact(fd, &h, sizeof h, 0)) return false;
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.version != kVersion || h.order_mark != kOrderMark ||
      !same_file(h, id))
    return false;
  // Each count is bounded by the file's size before any is multiplied or allocated.
  const std::uint64_t body = file_size - sizeof h;
  if (h.points > body / sizeof(CompactPoint) || h.procs > body / sizeof(CompactProc) || h.names > body / 4 ||
      h.name_bytes > body || (h.ios != 0 && h.ios != h.procs))
    return false;
  if (h.points * sizeof(CompactPoint) + h.procs * sizeof(CompactProc) + h.ios * sizeof(IoRates) + h.names * 4 +
          h.name_bytes !=
      body)
    return false;
  // And by what a day may hold, as when its lines are read (a bound's last line may pass it).
  if (h.points > kMaxDayPoints + kMaxDayLine || h.procs > kMaxDayProcs + kMaxDayLine ||
      h.name_bytes > kMaxDayNameBytes + kMaxDayLine)
    return false;

  out.points.resize(h.points);
  out.procs.resize(h.procs);
  out.io.resize(h.ios);
  std::vector<std::uint32_t> lengths(h.names);
  std::string text(h.name_bytes, '\0');
  off_t at = sizeof h;
  Checksum sum;
  const auto part = [&](void* data, std::size_t n) {
    if (!read_exact(fd, data, n, at)) return false;
    sum.add(data, n);
    at += static_cast<off_t>(n);
    return true;
  };
  if (!part(out.points.data(), out.points.size() * sizeof(CompactPoint)) ||
      !part(out.procs.data(), out.procs.size() * sizeof(CompactProc)) ||
      !part(out.io.data(), out.io.size() * sizeof(IoRates)) || !part(lengths.data(), lengths.size() * 4) ||
      !part(text.data(), text.size()) || sum.value() != h.checksum)
    return false;

  // The table numbers its names itself: a form written by an older build may repeat a name or
  // hold one longer than history keeps.
  std::vector<std::uint32_t> ids;
  ids.reserve(lengths.size());
  std::size_t offset = 0;
  for (const std::uint32_t len : lengths) {
    if (len > text.size() - offset) return false;
    ids.push_back(out.names.intern(history_name(std::string_view(text).substr(offset, len))));
    offset += len;
  }
  if (offset != text.size()) return false;
  for (const auto& p : out.points)
    if (p.first_proc > out.procs.size() || p.proc_count > out.procs.size() - p.first_proc) return false;
  for (auto& p : out.procs) {
    if (p.name >= ids.size()) return false;
    p.name = ids[p.name];
  }
  return true;
}

// Forms whose day file was pruned go with it; only names this module writes are considered.
void remove_orphans(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() != 10 + kSuffix.size() || name.substr(10) != kSuffix) continue;
    const std::string day = std::string(name.substr(0, 10)) + ".jsonl";
    struct stat st {};
    if (::lstat((dir / day).c_str(), &st) != 0 && errno == ENOENT) ::unlink((dir / std::string(name)).c_str());
  }
  ::closedir(d);
}

}  // namespace

std::string day_binary_path(const std::string& day_path) {
  constexpr std::string_view ext = ".jsonl";
  std::string_view base = day_path;
  if (base.size() >= ext.size() && base.substr(base.size() - ext.size()) == ext) base.remove_suffix(ext.size());
  return std::string(base) + std::string(kSuffix);
}

bool read_day_binary(const std::string& day_path, const platform::FileId& id, PointTable& out) {
  // Non-blocking: a FIFO in its place must not stall the reader (it is then refused as not regular).
  Fd fd(::open(day_binary_path(day_path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  if (read_into(fd.get(), id, out)) return true;
  out = PointTable{};
  return false;
}

bool write_day_binary(const std::string& day_path, const platform::FileId& id, const PointTable& table) {
  if (!id.present) return false;
  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kVersion;
  h.order_mark = kOrderMark;
  h.dev = id.dev, h.ino = id.ino, h.size = id.size, h.mtime_sec = id.mtime_sec, h.mtime_nsec = id.mtime_nsec;

  // The table's names as they are numbered; the procs refer to them by that number.
  const std::vector<CompactProc>& procs = table.procs;
  std::vector<std::uint32_t> lengths;
  lengths.reserve(table.names.size());
  std::string text;
  text.reserve(table.names.text_bytes());
  for (std::uint32_t i = 0; i < table.names.size(); ++i) {
    lengths.push_back(static_cast<std::uint32_t>(table.names[i].size()));
    text += table.names[i];
  }
  h.points = table.points.size(), h.procs = procs.size(), h.names = lengths.size(), h.name_bytes = text.size();
  h.ios = table.io.size();
  if (h.ios != 0 && h.ios != h.procs) return false;
  Checksum sum;
  sum.add(table.points.data(), table.points.size() * sizeof(CompactPoint));
  sum.add(procs.data(), procs.size() * sizeof(CompactProc));
  sum.add(table.io.data(), table.io.size() * sizeof(IoRates));
  sum.add(lengths.data(), lengths.size() * 4);
  sum.add(text.data(), text.size());
  h.checksum = sum.value();

  // Written aside and renamed into place, so a reader sees the old form, no form or the whole new one.
  const std::string path = day_binary_path(day_path);
  const std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return false;
  const bool ok = write_all(fd.get(), reinterpret_cast<const char*>(&h), sizeof h) &&
                  write_all(fd.get(), reinterpret_cast<const char*>(table.points.data()),
                            table.points.size() * sizeof(CompactPoint)) &&
                  write_all(fd.get(), reinterpret_cast<const char*>(procs.data()), procs.size() * sizeof(CompactProc)) &&
                  write_all(fd.get(), reinterpret_cast<const char*>(table.io.data()), table.io.size() * sizeof(IoRates)) &&
                  write_all(fd.get(), reinterpret_cast<const char*>(lengths.data()), lengths.size() * 4) &&
                  write_all(fd.get(), text.data(), text.size());
  if (!fd.close() || !ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  remove_orphans(std::filesystem::path(day_path).parent_path());
  return true;
}

}  // namespace kv::history
