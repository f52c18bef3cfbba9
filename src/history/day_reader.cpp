#include "history/day_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "history/history.hpp"
#include "util/time.hpp"

namespace kv::history {

int open_day_file(const std::string& path, struct stat& st) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer, with the caller's locks held.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void read_day_lines(int fd, off_t size, std::size_t padding, const DayLine& line) {
  constexpr std::size_t kChunk = 256 * 1024;
  // Room for a chunk after the longest line kept from the one before, and the padding after both.
  const std::size_t capacity = kChunk + kMaxDayLine + padding;
  std::unique_ptr<char[]> buf(new char[capacity]);
  std::size_t held = 0;   // bytes of an unfinished line at the front of buf
  bool skipping = false;  // inside a line already known to be too long
  const std::size_t total = size > 0 ? static_cast<std::size_t>(size) : 0;
  std::size_t offset = 0;

  auto emit = [&](const char* p, std::size_t len) {
    if (len > kMaxDayLine) return;
    if (len > 0 && p[len - 1] == '\r') --len;
    line(p, len, static_cast<std::size_t>(buf.get() + capacity - p));
  };
  while (offset < total) {
    const ssize_t r = ::pread(fd, buf.get() + held, std::min(kChunk, total - offset), static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // a read error ends the file where it stands
    offset += static_cast<std::size_t>(r);
    const char* p = buf.get();
    const char* end = buf.get() + held + static_cast<std::size_t>(r);
    if (skipping) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (!nl) {
        held = 0;
        continue;
      }
      p = nl + 1;
      skipping = false;
    }
    for (const char* nl; (nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))));) {
      emit(p, static_cast<std::size_t>(nl - p));
      p = nl + 1;
    }
    held = static_cast<std::size_t>(end - p);
    if (held > kMaxDayLine) {
      skipping = true;
      held = 0;
    } else {
      std::memmove(buf.get(), p, held);
    }
  }
  if (held > 0 && !skipping) {
    std::memset(buf.get() + held, ' ', padding);
    emit(buf.get(), held);
  }
}

std::string day_file_name_back(std::time_t now, int back) {
  // Noon of the day: stepping whole calendar days from there never lands on a missing or doubled
  // hour.
  std::tm tm = timeutil::local_tm(now);
  tm.tm_mday -= back;
  tm.tm_hour = 12;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return day_file_name(std::mktime(&tm));
}

}  // namespace kv::history
