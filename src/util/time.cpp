/*
 * Reads the real-time clock and converts between instants, broken-down local or UTC time, and RFC
 * 3339 text. Both RFC 3339 writers share one formatter, which expects fields already shifted to
 * the zone and uses the offset only for the suffix. The parser goes the other way: it reads the
 * fields as if they were UTC and then subtracts the offset.
 */
#include "util/time.hpp"

#include <fmt/format.h>

namespace kv::timeutil {

timespec now_timespec() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

double now_epoch() {
  const timespec ts = now_timespec();
  if (ts.tv_sec < 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::uint64_t now_epoch_s() {
  const timespec ts = now_timespec();
  return ts.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_sec);
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::tm utc_tm(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

std::string format_local(std::time_t t, const char* fmt) {
  const std::tm tm = local_tm(t);
  char buf[256];
  // strftime returns 0 when the text and its terminator do not fit in the buffer, so the caller
  // then gets an empty string.
  const std::size_t n = strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

namespace {

std::string rfc3339(const std::tm& tm, long nsec, long offset_s) {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // 500000000 loses two zero groups and prints as .500, while 120 keeps all nine digits as
  // .000000120.
  if (nsec > 0) {
    // Fractions come in groups of three digits (milli, micro, nano), trailing zero groups dropped.
    std::string frac = fmt::format("{:09}", nsec);
    while (frac.size() > 3 && frac.compare(frac.size() - 3, 3, "000") == 0) frac.resize(frac.size() - 3);
    out += '.';
    out += frac;
  }
  const char sign = offset_s < 0 ? '-' : '+';
  // Splitting the absolute value keeps both parts positive: -12600 prints as -03:30.
  const long a = offset_s < 0 ? -offset_s : offset_s;
  out += fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
  return out;
}

}  // namespace

std::string rfc3339_local(const timespec& ts) {
  const std::tm tm = local_tm(ts.tv_sec);
  return rfc3339(tm, ts.tv_nsec, tm.tm_gmtoff);
}

std::optional<timespec> parse_rfc3339(std::string_view s) {
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The length test comes before the first direct index, and || stops at the first failure, so the
  // separators are read only from text of at least 19 bytes.
  if (!digits(0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
      s[16] != ':' || !digits(17, 2, sec))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t pos = 19;
  long nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    // The first digit counts hundreds of millions of nanoseconds, so .5 gives 500000000. After
    // nine digits the scale is 0, and further digits are accepted but add nothing.
    long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
      ++n;
    }
    if (n == 0) return std::nullopt;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  const std::time_t utc = timegm(&tm);
  // Local time ahead of UTC has a positive offset, so 14:05:09+01:00 becomes 13:05:09 UTC by
  // taking away 3600.
  return timespec{utc - offset, nsec};
}

std::string rfc3339_utc(const timespec& ts) { return rfc3339(utc_tm(ts.tv_sec), ts.tv_nsec, 0); }

}  // namespace kv::timeutil
