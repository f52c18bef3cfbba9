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
  const std::size_t n = strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

namespace {

std::string rfc3339(const std::tm& tm, long nsec, long offset_s) {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nsec > 0) {
    // Fractions come in groups of three digits (milli, micro, nano), trailing zero groups dropped.
    std::string frac = fmt::format("{:09}", nsec);
    while (frac.size() > 3 && frac.compare(frac.size() - 3, 3, "000") == 0) frac.resize(frac.size() - 3);
    out += '.';
    out += frac;
  }
  const char sign = offset_s < 0 ? '-' : '+';
  const long a = offset_s < 0 ? -offset_s : offset_s;
  out += fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
  return out;
}

}  // namespace

std::string rfc3339_local(const timespec& ts) {
  const std::tm tm = local_tm(ts.tv_sec);
  return rfc3339(tm, ts.tv_nsec, tm.tm_gmtoff);
}

std::string rfc3339_utc(const timespec& ts) { return rfc3339(utc_tm(ts.tv_sec), ts.tv_nsec, 0); }

}  // namespace kv::timeutil
