/*
 * Turns a time, a list of days and a mode into a recurring optimization job, and reports on or
 * removes that job. Setting a schedule parses the text into numbers, then hands over to the
 * systemd functions or writes a launchd plist and loads it, and saves the settings last. The
 * settings file feeds the status text and outlives a disabled job, while launchd works from the
 * plist alone. The job's output goes to one log, which the log command reads and which is trimmed
 * when a schedule is set.
 */
#include "schedule/schedule.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include "meeting_mode/meeting_mode.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "util/exec.hpp"
#include "util/fail.hpp"
#include "util/json.hpp"
#include "util/store.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/term.hpp"

namespace kv::schedule {

// A template, so the same list of fields serves whichever JSON type the caller writes with. The
// keys must match those from_json reads, or a saved schedule cannot be loaded again.
template <class J>
void to_json(J& j, const ScheduleConfig& c) {
  j = J{{"enabled", c.enabled}, {"time", c.time}, {"days", c.days}, {"mode", c.mode}, {"log_results", c.log_results}};
}
// Each key is required: at() throws on a missing one instead of leaving the default from
// ScheduleConfig. A field added here therefore makes files saved without it fail to parse.
void from_json(const json::Generic& j, ScheduleConfig& c) {
  j.at("enabled").get_to(c.enabled);
  j.at("time").get_to(c.time);
  c.days = store::integers<std::uint8_t>(j.at("days"));
  j.at("mode").get_to(c.mode);
  j.at("log_results").get_to(c.log_results);
}

namespace {

constexpr const char* kFile = "schedule.json";
// The index is the day number used throughout: 0 is Sunday and 6 is Saturday, which is also how
// launchd numbers Weekday. Reordering these tables would move existing schedules to other days.
constexpr std::string_view kShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLong[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

// An unsigned number no greater than 255: digits only, one leading "+" allowed.
bool small_number(std::string_view s, unsigned& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // After the optional plus sign only digits may remain, so "-1", "++1", " 1" and a lone "+" are
  // all refused here.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::uint8_t v = 0;
  // The 8-bit target sets the upper limit: "255" fits, while "256" comes back as out of range.
  // Leading zeros do no harm, so "007" gives 7.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = v;
  return true;
}

// Characters that XML reserves; the values are inserted into the job description as text.
std::string xml_escape(std::string_view s) {
  std::string out;
  // One pass over the input, so the ampersand of an entity just written is never escaped a second
  // time.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Copies each line into a string of its own. The result must not point into the text, because
// run_schedule_log passes a temporary that is gone after the call.
std::vector<std::string> log_lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto l : text::lines(text)) out.emplace_back(l);
  return out;
}

}  // namespace

using term::print;

// Needs exactly one colon, and checks the form of both numbers before their ranges. "2:5" gives
// (2, 5), "24:00" fails on the range of the hour, and "300:00" is already refused as an invalid
// hour because 300 does not fit small_number. Spaces are not trimmed.
Result<std::pair<unsigned, unsigned>> parse_schedule_time(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return Error{"Invalid time format. Use HH:MM (e.g., 02:00)"};
  unsigned h = 0, m = 0;
  if (!small_number(text.substr(0, colon), h)) return Error{"Invalid hour"};
  if (!small_number(text.substr(colon + 1), m)) return Error{"Invalid minute"};
  if (h > 23) return Error{"Hour must be 0-23"};
  if (m > 59) return Error{"Minute must be 0-59"};
  return std::make_pair(h, m);
}

// Returns day numbers from 0 to 6, sorted and without duplicates, whatever the order typed:
// "fri,Mon,5" gives {1, 5}. The words daily, weekdays and weekends count only as the whole input,
// not as an item of a list.
Result<std::vector<std::uint8_t>> parse_schedule_days(std::string_view input) {
  const std::string t = text::to_lower_unicode(input);
  if (t == "daily") return std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6};
  if (t == "weekdays") return std::vector<std::uint8_t>{1, 2, 3, 4, 5};
  if (t == "weekends") return std::vector<std::uint8_t>{0, 6};
  std::vector<std::uint8_t> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = t.find(',', start);
    // The piece is a view into t, which lives as long as the loop. An empty input or a trailing
    // comma yields an empty piece, which matches no day and ends in the error below.
    const std::string_view piece = text::trim(std::string_view(t).substr(start, comma == std::string::npos ? t.npos : comma - start));
    int day = -1;
    if (piece.size() == 1 && piece[0] >= '0' && piece[0] <= '6') day = piece[0] - '0';
    // The names are tried only if no digit matched, and the loop stops at the first hit because
    // day is then no longer negative.
    for (int d = 0; d < 7 && day < 0; ++d)
      if (piece == kLong[d] || piece == text::to_lower_ascii(kShort[d])) day = d;
    if (day < 0) return Error{"Invalid day: " + std::string(piece)};
    if (std::find(out.begin(), out.end(), day) == out.end()) out.push_back(static_cast<std::uint8_t>(day));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string format_schedule_days(const std::vector<std::uint8_t>& days) {
  // The count alone decides, which relies on the list holding no duplicates, as
  // parse_schedule_days ensures. Other lists are spelled out, so {1, 3} gives "Mon, Wed".
  if (days.size() == 7) return "daily";
  std::string out;
  for (auto d : days) {
    // The days may come from the settings file, where no range is checked; a larger number would
    // index past the end of kShort.
    if (d > 6) continue;
    if (!out.empty()) out += ", ";
    out += kShort[d];
  }
  return out;
}

// Builds the launchd job as text and touches no file. Program, mode and log path are escaped
// because they are free text. The arguments must stay in step with the command line of the
// program, since launchd passes them on as they stand.
std::string build_schedule_plist(const std::string& program, const std::string& mode, const std::vector<std::uint8_t>& days,
                                 unsigned hour, unsigned minute, const std::string& log_path) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "    <key>Label</key>\n    <string>com.kestoravin.scheduler</string>\n"
      "    <key>ProgramArguments</key>\n    <array>\n";
  out += "        <string>" + xml_escape(program) + "</string>\n";
  out += "        <string>optimize</string>\n        <string>--mode</string>\n";
  out += "        <string>" + xml_escape(mode) + "</string>\n";
  out += "        <string>--scheduled</string>\n";
  out += "    </array>\n    <key>StartCalendarInterval</key>\n    <array>\n";
  // Each day gets its own dictionary, and launchd starts the job when any of them matches: days
  // {1, 5} at 2:30 give two entries, for Monday and Friday.
  for (auto d : days)
    out += fmt::format("        <dict>\n            <key>Weekday</key>\n            <integer>{}</integer>\n"
                       "            <key>Hour</key>\n            <integer>{}</integer>\n"
                       "            <key>Minute</key>\n            <integer>{}</integer>\n        </dict>\n",
                       d, hour, minute);
  out += "    </array>\n    <key>StandardOutPath</key>\n    <string>" + xml_escape(log_path) + "</string>\n";
  out += "    <key>StandardErrorPath</key>\n    <string>" + xml_escape(log_path) + "</string>\n";
  // With RunAtLoad false, loading the job only arms it; otherwise setting a schedule would start
  // an optimization at once.
  out += "    <key>RunAtLoad</key>\n    <false/>\n</dict>\n</plist>\n";
  return out;
}

std::string schedule_plist_path() {
  const auto home = platform::home_dir();
  // Without a known home directory the path becomes relative to the current directory.
  const std::filesystem::path base = home ? std::filesystem::path(*home) : std::filesystem::path(".");
  return (base / "Library" / "LaunchAgents" / "com.kestoravin.scheduler.plist").string();
}

std::string scheduler_log_path() { return store::store_path("scheduler.log").string(); }

namespace {

// The bytes of fd from offset on.
bool read_from(int fd, std::uint64_t offset, std::string& out) {
  char buf[65536];
  for (;;) {
    // pread takes its position from the argument, so reading does not move the descriptor's own
    // offset. Zero bytes mean the end of the file, and a call interrupted by a signal is repeated.
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(offset));
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

void trim_scheduler_log() {
  // Trimmed in place rather than replaced: a running job appends through a descriptor it opened
  // earlier, and a replaced file would take those lines with it.
  const std::string path = scheduler_log_path();
  // O_NONBLOCK keeps the open from waiting if the path is a pipe; the regular-file check that
  // follows then turns such a path away.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) <= SCHEDULER_LOG_LIMIT ||
      !read_from(fd, 0, text) || !text::is_valid_utf8(text)) {
    ::close(fd);
    return;
  }
  const auto lines = log_lines(text);
  std::string out;
  // Keeps the newer half, rounded up: of 5 lines the loop starts at index 2 and keeps the last 3.
  for (std::size_t i = lines.size() / 2; i < lines.size(); ++i) out += lines[i] + "\n";
  // Whatever the job wrote since the read is kept as it came.
  if (read_from(fd, text.size(), out) && ::pwrite(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size()))
    // A failed cut leaves the old tail after the kept lines; the next trim cuts again.
    if (::ftruncate(fd, static_cast<off_t>(out.size())) != 0) {
    }
  ::close(fd);
}

std::string format_schedule_status(const ScheduleConfig& c) {
  std::string out = "\n  Schedule Status\n  " + text::repeat("─", 15) + "\n\n";
  if (c.enabled)
    out += fmt::format("  Status:    \x1b[32mEnabled\x1b[0m\n  Time:      {}\n  Days:      {}\n  Mode:      {}\n", c.time,
                       format_schedule_days(c.days), c.mode);
  else
    out += "  Status:    \x1b[33mDisabled\x1b[0m\n";
  // This closing newline is the blank last line. run_schedule_status inserts its additions just
  // before it, so the text must go on ending this way.
  return out + "\n";
}

ScheduleConfig load_schedule_config() { return store::load_store<ScheduleConfig>(kFile); }
Status save_schedule_config(const ScheduleConfig& c) { return store::save_store(kFile, c); }

// Both texts are parsed before any job is touched, so a typing error leaves an existing schedule
// running. The numbers go into the job, while the time is saved and shown as it was typed.
int run_schedule_set(const std::string& time, const std::string& days_text, const std::string& mode) {
  const auto days = parse_schedule_days(days_text);
  if (!days) return fail(days.error());
  trim_scheduler_log();
  const auto hm = parse_schedule_time(time);
  if (!hm) return fail(hm.error());
  if (platform::service_manager() == platform::ServiceManager::Systemd)
    return run_systemd_set(*days, hm->first, hm->second, time, mode);
  const std::string program = platform::executable_path().value_or("/usr/local/bin/kestoravin");
  const std::string plist = schedule_plist_path();
  const std::string text = build_schedule_plist(program, mode, *days, hm->first, hm->second, scheduler_log_path());
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(plist).parent_path(), ec);
  if (ec) return fail("Failed to create LaunchAgents dir: " + ec.message());
  (void)exec::capture({"launchctl", "unload", plist});
  // The job that was loaded from this path has been unloaded by now, which has to happen while the
  // old plist is still there. The atomic write means launchctl finds a whole file.
  if (auto st = store::write_file_atomic(plist, text); !st) return fail("Failed to write plist: " + st.error());
  auto loaded = exec::capture({"launchctl", "load", plist});
  if (!loaded) return fail("Failed to run launchctl: " + loaded.error());
  if (!loaded->exit.success()) return fail("Failed to load schedule: " + std::string(text::trim(loaded->err)));
  // Saved only after launchctl accepted the job, so a failed load is not recorded as an enabled
  // schedule.
  if (auto st = save_schedule_config(ScheduleConfig{true, time, *days, mode, true}); !st) return fail(st.error());
  return print(fmt::format("\n  \x1b[32m✓\x1b[0m Scheduled optimization at {} ({})\n\n", time, format_schedule_days(*days)));
}

int run_schedule_disable() {
  if (platform::service_manager() == platform::ServiceManager::Systemd) return run_systemd_disable();
  const std::string plist = schedule_plist_path();
  // Unloading comes before the removal because launchctl finds the job through its plist. If
  // launchctl cannot be run at all, the file and the settings stay as they were.
  auto unloaded = exec::capture({"launchctl", "unload", plist});
  if (!unloaded) return fail("Failed to run launchctl: " + unloaded.error());
  std::error_code ec;
  std::filesystem::remove(plist, ec);
  // Loaded first so that time, days and mode survive; only the enabled flag changes.
  ScheduleConfig c = load_schedule_config();
  c.enabled = false;
  if (auto st = save_schedule_config(c); !st) return fail(st.error());
  if (!unloaded->exit.success() && std::filesystem::exists(plist) && !text::contains(unloaded->err, "No such file") &&
      !text::contains(unloaded->err, "Could not find"))
    return fail("Failed to disable schedule: " + unloaded->err);
  return print("\n  \x1b[32m✓\x1b[0m Scheduled optimization disabled\n\n");
}

std::string format_held_freeze(const meeting_mode::HeldFreeze& h) {
  if (h.empty()) return "";
  const std::string until = timeutil::format_local(static_cast<std::time_t>(h.thaw_at), "%H:%M");
  std::string out;
  if (!h.pids.empty())
    out += fmt::format("  Frozen:    {} until {}, when the watcher thaws them:\n", text::count_noun(h.pids.size(), "process", "processes"), until);
  // A process without a recorded name is listed as "?", so its PID is still shown.
  for (std::size_t i = 0; i < h.pids.size(); ++i)
    out += fmt::format("    • {} (PID {})\n", text::printable(i < h.names.size() ? h.names[i] : std::string("?")), h.pids[i]);
  if (!h.containers.empty())
    out += fmt::format("  Paused:    {} until {}, when the watcher unpauses them:\n", text::count_noun(h.containers.size(), "container", "containers"), until);
  for (std::size_t i = 0; i < h.containers.size(); ++i) out += fmt::format("    • {}\n", text::printable(h.container_names[i]));
  return out;
}

int run_schedule_status() {
  const ScheduleConfig c = load_schedule_config();
  std::string out = format_schedule_status(c);
  if (c.enabled && platform::service_manager() == platform::ServiceManager::Systemd)
    out.insert(out.size() - 1, systemd_timer_status());
  // What a scheduled run froze and when it is thawed (the check before every command has just
  // thawed whatever was due).
  if (const auto held = format_held_freeze(meeting_mode::load_held_freeze()); !held.empty()) out.insert(out.size() - 1, held);
  return print(out);
}

int run_schedule_log(std::uint64_t n) {
  auto text = store::read_file(scheduler_log_path());
  const auto lines = text ? log_lines(text::sanitize_utf8(*text)) : std::vector<std::string>{};
  std::string out = "\n  Schedule Log\n  " + text::repeat("─", 12) + "\n\n";
  // The minimum is taken in 64 bits before narrowing, so a huge n means the whole log, and the
  // subtraction below cannot wrap. With 10 lines and n = 3 the loop starts at index 7. An
  // unreadable log counts as empty.
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, lines.size()));
  if (take == 0) out += "  No log entries found.\n";
  for (std::size_t i = lines.size() - take; i < lines.size(); ++i) out += "  " + lines[i] + "\n";
  return print(out + "\n");
}

}  // namespace kv::schedule
