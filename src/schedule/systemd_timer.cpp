// Scheduled optimization where systemd runs it: a user timer and the service it starts, in the
// user's systemd unit folder, enabled through `systemctl --user`.
#include <fmt/format.h>

#include <filesystem>

#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/service.hpp"
#include "schedule/schedule.hpp"
#include "util/exec.hpp"
#include "util/fail.hpp"
#include "util/store.hpp"
#include "util/term.hpp"
#include "util/text.hpp"

namespace kv::schedule {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::chrono::seconds kSystemctlLimit{20};

// A word of ExecStart=: double-quoted, with the characters systemd would otherwise expand
// (specifiers "%", variables "$") or end the word on escaped, so a mode or path is one argument
// exactly as typed.
std::string exec_word(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') out += '\\', out += c;
    else if (c == '%') out += "%%";
    else if (c == '$') out += "$$";
    else if (u < 0x20 || u == 0x7f) out += fmt::format("\\x{:02x}", u);
    else out += c;
  }
  return out + "\"";
}

// A path value outside ExecStart=: only specifiers expand there. A line break would end the
// setting, so such a path is refused by the caller.
std::string path_value(std::string_view s) {
  std::string out;
  for (char c : s) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

bool has_control(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// systemctl --user, with a time limit: a user manager that hangs must not hang the command.
Result<exec::Captured> systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), {"systemctl", "--user"});
  return exec::capture(args, exec::CaptureOptions{kSystemctlLimit});
}

// Errors that mean there is nothing loaded to stop: no user manager, or no such unit.
bool nothing_loaded(std::string_view err) {
  return text::contains(err, "Failed to connect to bus") || text::contains(err, "not loaded") ||
         text::contains(err, "does not exist") || text::contains(err, "No such file") || text::contains(err, "not found");
}

using term::print;

}  // namespace

std::string build_timer_unit(const std::vector<std::uint8_t>& days, unsigned hour, unsigned minute) {
  std::string when;
  if (days.size() != 7) {
    for (auto d : days) {
      if (d > 6) continue;
      if (!when.empty()) when += ',';
      when += kDayNames[d];
    }
    when += ' ';
  }
  return fmt::format(
      "[Unit]\nDescription=Kestoravin scheduled optimization\n\n"
      "[Timer]\nOnCalendar={}*-*-* {:02}:{:02}:00\nPersistent=false\nUnit={}\n\n"
      "[Install]\nWantedBy=timers.target\n",
      when, hour, minute, kServiceUnit);
}

Result<std::string> build_service_unit(const std::string& program, const std::string& mode, const std::string& log_path) {
  // The program path is not an argument: systemd expands no variables in it and takes "$$" as
  // two characters, so it is written as the dashboard service writes it, or refused.
  auto exec = platform::systemd_exec_path(program);
  if (!exec) return Error{exec.error()};
  return fmt::format(
      "[Unit]\nDescription=Kestoravin scheduled optimization\n\n"
      "[Service]\nType=oneshot\nExecStart={} optimize --mode {} --scheduled\nStandardOutput=append:{}\nStandardError=append:{}\n",
      *exec, exec_word(mode), path_value(log_path), path_value(log_path));
}

std::string systemctl_error_sentence(std::string_view err) {
  const std::string trimmed(text::trim(err));
  if (!text::contains(trimmed, "Failed to connect to bus") && !text::contains(trimmed, "Failed to connect to user scope bus"))
    return trimmed;
  return fmt::format(
      "no systemd user manager could be reached ({}). Run this in a login session of your own (a desktop or `ssh` "
      "session, not `su` or `sudo`), or make sure XDG_RUNTIME_DIR is set, then try again",
      trimmed);
}

std::optional<std::string> timer_time(std::string_view show_output, std::string_view property) {
  for (auto line : text::lines(show_output)) {
    if (line.size() <= property.size() || line.substr(0, property.size()) != property || line[property.size()] != '=') continue;
    const auto value = text::trim(line.substr(property.size() + 1));
    if (value.empty() || value == "n/a" || value == "0") return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::string systemd_timer_status() {
  auto shown = systemctl({"show", "--property=NextElapseUSecRealtime,LastTriggerUSec", "--", std::string(kTimerUnit)});
  std::string out;
  if (!shown || !shown->exit.success()) {
    const std::string why = shown ? systemctl_error_sentence(shown->err) : shown.error();
    out += fmt::format("  Timer:     \x1b[33munknown\x1b[0m ({})\n", text::printable(why));
  } else {
    out += fmt::format("  Next run:  {}\n", text::printable(timer_time(shown->out, "NextElapseUSecRealtime").value_or("not scheduled")));
    out += fmt::format("  Last run:  {}\n", text::printable(timer_time(shown->out, "LastTriggerUSec").value_or("never")));
  }
  // A user manager stops when its user's last session ends, and its timers with it.
  out += "\n  User timers run only while you are logged in, unless lingering is on for your user:\n"
         "    loginctl enable-linger\n";
  return out;
}

std::vector<std::string> systemd_job_files() {
  const auto dir = platform::systemd_user_unit_dir();
  const fs::path base = dir ? fs::path(*dir) : fs::path(".config/systemd/user");
  return {(base / kTimerUnit).string(), (base / kServiceUnit).string()};
}

int run_systemd_set(const std::vector<std::uint8_t>& days, unsigned hour, unsigned minute, const std::string& time,
                    const std::string& mode) {
  const std::string program = platform::executable_path().value_or("/usr/local/bin/kestoravin");
  const std::string log = scheduler_log_path();
  if (has_control(log)) return fail("Failed to write timer: a path holds a control character");
  const auto service = build_service_unit(program, mode, log);
  if (!service) return fail("Failed to write timer: " + service.error());
  const auto files = systemd_job_files();
  std::error_code ec;
  fs::create_directories(fs::path(files[0]).parent_path(), ec);
  if (ec) return fail("Failed to create systemd user unit dir: " + ec.message());
  (void)systemctl({"disable", "--now", std::string(kTimerUnit)});  // an earlier version of the job
  if (auto st = store::write_file_atomic(files[1], *service); !st)
    return fail("Failed to write timer: " + st.error());
  if (auto st = store::write_file_atomic(files[0], build_timer_unit(days, hour, minute)); !st)
    return fail("Failed to write timer: " + st.error());
  (void)systemctl({"daemon-reload"});
  auto enabled = systemctl({"enable", "--now", std::string(kTimerUnit)});
  if (!enabled) return fail("Failed to run systemctl: " + enabled.error());
  if (!enabled->exit.success()) return fail("Failed to load schedule: " + systemctl_error_sentence(enabled->err));
  if (auto st = save_schedule_config(ScheduleConfig{true, time, days, mode, true}); !st) return fail(st.error());
  return print(fmt::format("\n  \x1b[32m✓\x1b[0m Scheduled optimization at {} ({})\n\n", time, format_schedule_days(days)));
}

int run_systemd_disable() {
  const auto files = systemd_job_files();
  bool had_files = false;
  for (const auto& f : files) had_files = had_files || fs::exists(f);
  auto stopped = systemctl({"disable", "--now", std::string(kTimerUnit)});
  std::string not_done;
  // The enable link too: systemctl made it, but without systemctl it would be left dangling.
  const fs::path link = fs::path(files[0]).parent_path() / "timers.target.wants" / std::string(kTimerUnit);
  for (const fs::path& f : {fs::path(files[0]), fs::path(files[1]), link}) {
    std::error_code ec;
    if (fs::remove(f, ec); ec) not_done += fmt::format("could not remove {}: {}; ", f.string(), ec.message());
  }
  if (stopped) (void)systemctl({"daemon-reload"});
  ScheduleConfig c = load_schedule_config();
  c.enabled = false;
  if (auto st = save_schedule_config(c); !st) return fail(st.error());
  if (!not_done.empty()) return fail("Failed to disable schedule: " + not_done.substr(0, not_done.size() - 2));
  if (stopped && !stopped->exit.success() && had_files && !nothing_loaded(stopped->err))
    return fail("Failed to disable schedule: the timer files are removed, but systemctl could not stop the timer: " +
                std::string(text::trim(stopped->err)));
  std::string out = "\n  \x1b[32m✓\x1b[0m Scheduled optimization disabled\n";
  // Without systemctl nothing can be running; the removal alone is the whole job, and the user
  // hears that nothing was asked of systemd.
  if (!stopped) out += "  \x1b[33m⚠\x1b[0m systemctl could not be run (" + stopped.error() + "); the timer files were removed.\n";
  return print(out + "\n");
}

}  // namespace kv::schedule
