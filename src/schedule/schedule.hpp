#pragma once
// Scheduled optimization: a launchd job that runs `kestoravin optimize` at set times.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meeting_mode/meeting_mode.hpp"
#include "util/result.hpp"

namespace kv::schedule {

constexpr std::uint64_t SCHEDULER_LOG_LIMIT = 512000;

struct ScheduleConfig {
  bool enabled = false;
  std::string time = "02:00";
  std::vector<std::uint8_t> days{0, 1, 2, 3, 4, 5, 6};
  std::string mode = "balanced";
  bool log_results = true;
};

Result<std::pair<unsigned, unsigned>> parse_schedule_time(std::string_view text);
Result<std::vector<std::uint8_t>> parse_schedule_days(std::string_view text);
std::string format_schedule_days(const std::vector<std::uint8_t>& days);
std::string build_schedule_plist(const std::string& program, const std::string& mode, const std::vector<std::uint8_t>& days,
                                 unsigned hour, unsigned minute, const std::string& log_path);
std::string schedule_plist_path();
std::string scheduler_log_path();
void trim_scheduler_log();
std::string format_schedule_status(const ScheduleConfig& c);

ScheduleConfig load_schedule_config();
Status save_schedule_config(const ScheduleConfig& c);

// systemd (Linux): a user timer and the service it starts, in the systemd user unit folder.
inline constexpr std::string_view kTimerUnit = "kestoravin-optimize.timer";
inline constexpr std::string_view kServiceUnit = "kestoravin-optimize.service";
std::string build_timer_unit(const std::vector<std::uint8_t>& days, unsigned hour, unsigned minute);
// An error when systemd could not run the program from its path.
Result<std::string> build_service_unit(const std::string& program, const std::string& mode, const std::string& log_path);
// systemctl's "Failed to connect to bus" as a sentence with the fix; other errors as they are.
std::string systemctl_error_sentence(std::string_view err);
// A timestamp property of `systemctl show` output; none when systemd has none ("n/a", empty).
std::optional<std::string> timer_time(std::string_view show_output, std::string_view property);
// The timer's next and last run as systemd knows them, and the note on lingering.
std::string systemd_timer_status();
std::vector<std::string> systemd_job_files();  // timer, then service
int run_systemd_set(const std::vector<std::uint8_t>& days, unsigned hour, unsigned minute, const std::string& time,
                    const std::string& mode);
int run_systemd_disable();

int run_schedule_set(const std::string& time, const std::string& days, const std::string& mode);
int run_schedule_disable();
// What a scheduled run froze, the watcher's deadline and each process; empty when nothing is.
std::string format_held_freeze(const meeting_mode::HeldFreeze& h);
int run_schedule_status();
int run_schedule_log(std::uint64_t lines);

}  // namespace kv::schedule
