#include "history/day_binary.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
// 4: the checksum runs in four lanes.
// 5: the day file's change time is part of its identity.
constexpr std::uint32_t kVersion = 6;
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
  std::int64_t size, mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
  std::uint64_t points, procs, names, name_bytes;
  std::uint64_t ios;       // 0, or one per process entry
  std::uint64_t checksum;  // of everything after the header
};

// The tables are stored as they lie in memory: reading them back is one copy, no parsing.
static_assert(std::is_trivially_copyable_v<CompactPoint> && sizeof(CompactPoint) == 48);
static_assert(std::is_trivially_copyable_v<CompactProc> && sizeof(CompactProc) == 16);
static_assert(std::is_trivially_copyable_v<IoRates> && sizeof(IoRates) == 20);
static_assert(std::is_trivially_copyable_v<Header> && sizeof(Header) == 120);

// Catches torn and flipped bytes, not malice: the file is the user's own cache. Four words at a
// time in four independent lanes, so the sum runs at the speed of reading the form.
class Checksum {
 public:
  void add(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (; n >= 32; p += 32, n -= 32)
      for (int k = 0; k < 4; ++k) mix(lane_[k], load(p + 8 * k));
    for (; n >= 8; p += 8, n -= 8) mix(lane_[0], load(p));
    for (; n > 0; ++p, --n) lane_[1] = (lane_[1] ^ *p) * kPrime;
  }
  std::uint64_t value() const {
    std::uint64_t h = 0;
    for (const std::uint64_t l : lane_) mix(h, l);
    return h;
  }

 private:
  static constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  static std::uint64_t load(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  static void mix(std::uint64_t& h, std::uint64_t w) {
    h = (h ^ w) * kPrime;
    h ^= h >> 29;
  }
  std::uint64_t lane_[4] = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL, 0x9e3779b97f4a7c15ULL, 0xc2b2ae3d27d4eb4fULL};
};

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
         h.mtime_nsec == id.mtime_nsec && h.ctime_sec == id.ctime_sec && h.ctime_nsec == id.ctime_nsec;
}

// The form's bytes, in a block of our own aligned for the tables' elements. The file is the
// user's own, but anything may cut it short or rewrite it at any time (a backup restore, rsync
// --inplace, a killed writer of another build): what was checked must never change afterwards, so
// nothing is served from the file itself. A day's form is a few hundred KiB at most.
}  // namespace

struct FormBytes {
  std::unique_ptr<std::uint64_t[]> words;
  std::size_t size = 0, capacity = 0;
  const char* data() const { return reinterpret_cast<const char*>(words.get()); }
};

namespace {

// Into `reuse`'s memory when nothing else holds it any more and it is large enough: a range reads
// a month of forms one after another, and fresh memory for each is most of what reading costs.
std::shared_ptr<const FormBytes> read_form(int fd, std::uint64_t size, std::shared_ptr<FormBytes>* reuse) {
  std::shared_ptr<FormBytes> form;
  if (reuse && *reuse && reuse->use_count() == 1 && (*reuse)->capacity >= size) form = *reuse;
  if (!form) {
    form = std::make_shared<FormBytes>();
    // A little room to spare, so that the next day's form usually fits.
    form->capacity = reuse ? static_cast<std::size_t>(size + size / 4) : static_cast<std::size_t>(size);
    form->words.reset(new std::uint64_t[(form->capacity + 7) / 8]);
    if (reuse) *reuse = form;
  }
  form->size = static_cast<std::size_t>(size);
  auto* p = reinterpret_cast<char*>(form->words.get());
  std::size_t got = 0;
  while (got < form->size) {
    const ssize_t r = ::pread(fd, p + got, form->size - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return nullptr;  // shortened since it was looked at
    got += static_cast<std::size_t>(r);
  }
  return form;
}

// The form's header, checked against the day file and the form's own size.
bool read_header(int fd, const platform::FileId& id, struct stat& st, Header& h) {
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The checksum catches damage, not intent: a form that someone else may write could say anything.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // Bounded before anything is allocated: a form never holds more than a day's bounds allow.
  constexpr std::uint64_t kMaxForm = sizeof(Header) + (kMaxDayPoints + kMaxDayLine) * sizeof(CompactPoint) +
                                     (kMaxDayProcs + kMaxDayLine) * (sizeof(CompactProc) + sizeof(IoRates)) +
                                     (kMaxDayNameBytes + kMaxDayLine) * 5;
  if (file_size < sizeof h || file_size > kMaxForm) return false;
  if (::pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return false;
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.version != kVersion || h.order_mark != kOrderMark ||
      !same_file(h, id))
    return false;
  // Each count is bounded by the file's size before any is multiplied.
  const std::uint64_t body = file_size - sizeof h;
  if (h.points > body / sizeof(CompactPoint) || h.procs > body / sizeof(CompactProc) || h.names > body / 4 ||
      h.name_bytes > body || (h.ios != 0 && h.ios != h.procs))
    return false;
  if (h.points * sizeof(CompactPoint) + h.procs * sizeof(CompactProc) + h.ios * sizeof(IoRates) + h.names * 4 +
          h.name_bytes !=
      body)
    return false;
  // And by what a day may hold, as when its lines are read (a bound's last line may pass it).
  return h.points <= kMaxDayPoints + kMaxDayLine && h.procs <= kMaxDayProcs + kMaxDayLine &&
         h.name_bytes <= kMaxDayNameBytes + kMaxDayLine;
}

bool read_into(int fd, const platform::FileId& id, PointTable& out, std::shared_ptr<FormBytes>* reuse) {
  struct stat st {};
  Header h{};
  if (!read_header(fd, id, st, h)) return false;
  const auto form = read_form(fd, static_cast<std::uint64_t>(st.st_size), reuse);
  if (!form) return false;
  const char* const base = form->data();
  // What was checked above is checked again in the bytes that are used: the file may have changed.
  Header again{};
  std::memcpy(&again, base, sizeof again);
  if (std::memcmp(&again, &h, sizeof h) != 0) return false;

  // The parts lie back to back after the header, each aligned for its elements (the header and
  // every element size are multiples of 8, and only the last two parts are not).
  const char* at = base + sizeof h;
  Checksum sum;
  const auto part = [&](std::size_t n) {
    const char* p = at;
    sum.add(p, n);
    at += n;
    return p;
  };
  const auto* points = reinterpret_cast<const CompactPoint*>(part(h.points * sizeof(CompactPoint)));
  const auto* procs = reinterpret_cast<const CompactProc*>(part(h.procs * sizeof(CompactProc)));
  const auto* io = reinterpret_cast<const IoRates*>(part(h.ios * sizeof(IoRates)));
  const char* lengths = part(h.names * 4);
  const std::string_view text(part(h.name_bytes), h.name_bytes);
  if (sum.value() != h.checksum) return false;

  // The names as they were numbered, each cut to what history keeps (a form written by an older
  // build may hold a longer one). A repeated name costs nothing but a number: groups and lookups
  // compare names by their text.
  out.names.reserve(h.names, h.name_bytes);
  std::size_t offset = 0;
  for (std::uint64_t i = 0; i < h.names; ++i) {
    std::uint32_t len;
    std::memcpy(&len, lengths + i * 4, 4);
    if (len > text.size() - offset) return false;
    out.names.append(history_name(text.substr(offset, len)));
    offset += len;
  }
  if (offset != text.size()) return false;
  for (std::uint64_t i = 0; i < h.points; ++i)
    if (points[i].first_proc > h.procs || points[i].proc_count > h.procs - points[i].first_proc) return false;
  for (std::uint64_t i = 0; i < h.procs; ++i)
    if (procs[i].name >= h.names) return false;

  out.points.view(points, h.points, form);
  out.procs.view(procs, h.procs, form);
  if (h.ios != 0) out.io.view(io, h.ios, form);
  return true;
}

// "YYYY-MM-DD.jsonl.bin.<pid>.tmp": a form being written, or left by a writer that was killed.
bool is_temporary_form(std::string_view name) {
  constexpr std::string_view tail = ".tmp";
  const std::size_t head = 10 + kSuffix.size() + 1;
  if (name.size() <= head + tail.size() || name.substr(10, kSuffix.size()) != kSuffix || name[head - 1] != '.' ||
      name.substr(name.size() - tail.size()) != tail)
    return false;
  const std::string_view pid = name.substr(head, name.size() - head - tail.size());
  return std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A writer holds its temporary form locked until it is renamed; one nobody holds is left over.
bool abandoned(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  struct stat st {};
  return ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

void sweep_day_binaries(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    const std::filesystem::path path = dir / std::string(name);
    if (is_temporary_form(name)) {
      if (abandoned(path)) ::unlink(path.c_str());
      continue;
    }
    // Forms whose day file was pruned go with it; only names this module writes are considered.
    if (name.size() != 10 + kSuffix.size() || name.substr(10) != kSuffix) continue;
    const std::string day = std::string(name.substr(0, 10)) + ".jsonl";
    struct stat st {};
    if (::lstat((dir / day).c_str(), &st) != 0 && errno == ENOENT) ::unlink(path.c_str());
  }
  ::closedir(d);
}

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
  if (read_into(fd.get(), id, out, nullptr)) return true;
  out = PointTable{};
  return false;
}

bool read_day_binary(const std::string& day_path, const platform::FileId& id, PointTable& out,
                     std::shared_ptr<FormBytes>& buffer) {
  out = PointTable{};  // lets go of what was read into the buffer before
  Fd fd(::open(day_binary_path(day_path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  if (read_into(fd.get(), id, out, &buffer)) return true;
  out = PointTable{};
  return false;
}

bool read_day_binary_points(const std::string& day_path, const platform::FileId& id, std::vector<CompactPoint>& out) {
  out.clear();
  Fd fd(::open(day_binary_path(day_path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  struct stat st {};
  Header h{};
  if (!read_header(fd.get(), id, st, h)) return false;
  out.resize(h.points);
  const std::size_t bytes = h.points * sizeof(CompactPoint);
  if (::pread(fd.get(), out.data(), bytes, sizeof h) != static_cast<ssize_t>(bytes)) {
    out.clear();
    return false;
  }
  return true;
}

bool write_day_binary(const std::string& day_path, const platform::FileId& id, const PointTable& table, bool sweep) {
  if (!id.present) return false;
  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kVersion;
  h.order_mark = kOrderMark;
  h.dev = id.dev, h.ino = id.ino, h.size = id.size, h.mtime_sec = id.mtime_sec, h.mtime_nsec = id.mtime_nsec;
  h.ctime_sec = id.ctime_sec, h.ctime_nsec = id.ctime_nsec;

  // The table's names as they are numbered; the procs refer to them by that number.
  const auto& procs = table.procs;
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

  // Written aside and renamed into place, so a reader sees the old form, no form or the whole new one;
  // writable by the user alone, as a reader requires of a form it maps.
  const std::string path = day_binary_path(day_path);
  const std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return false;
  // Held while it is written, so a sweep leaves it alone; one that takes it just before the lock or
  // just before the rename only costs this form (the rename fails), never leaves a partial one.
  const bool ok = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && write_all(fd.get(), reinterpret_cast<const char*>(&h), sizeof h) &&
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
  if (sweep) sweep_day_binaries(std::filesystem::path(day_path).parent_path());
  return true;
}

}  // namespace kv::history
