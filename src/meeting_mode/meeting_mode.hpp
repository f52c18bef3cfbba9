#pragma once
// Meeting mode: freeze heavy background applications of the current user for a call, thaw
// them later (by command, from the dashboard, or automatically).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace kv::meeting_mode {

// The default targets: this OS's own list where the platform names one, else the macOS list.
std::vector<std::string> default_meeting_targets();

struct MeetingModeConfig {
  std::vector<std::string> target_processes = default_meeting_targets();
  std::vector<std::string> excluded_processes;
  std::uint32_t auto_restore_minutes = 60;
};

struct MeetingModeState {
  bool enabled = false;
  std::vector<std::uint32_t> paused_pids;
  std::vector<std::string> paused_names;
  std::optional<double> enabled_since;
  std::optional<double> auto_restore_at;
};

struct PausedProcess {
  std::string name;
  std::uint32_t pid = 0;
  float cpu_percent = 0;
  float memory_mb = 0;
};

struct EnableResult {
  std::vector<PausedProcess> paused;
  float cpu_percent = 0;
  float memory_mb = 0;
};

struct DisableResult {
  std::size_t thawed = 0;
  std::size_t failed = 0;
};

struct MeetingModeStatus {
  bool enabled = false;
  std::vector<std::uint32_t> paused_pids;
  std::vector<std::string> paused_names;
  std::optional<double> enabled_since;
  std::optional<std::uint32_t> auto_restore_minutes;
};

// One line of `ps -A -o pid,uid,pcpu,rss,comm`.
struct PsLine {
  std::uint32_t pid = 0, uid = 0;
  float cpu = 0, memory_mb = 0;
  std::string name;
};
std::vector<PsLine> parse_ps(std::string_view output);
// The candidates to freeze, in ps order.
std::vector<PsLine> candidates(const std::vector<PsLine>& lines, std::optional<std::uint32_t> uid,
                               const MeetingModeConfig& config);

MeetingModeConfig load_config();
MeetingModeState load_state();
Status save_state(const MeetingModeState& state);

Result<EnableResult> enable_meeting_mode();
Result<DisableResult> disable_meeting_mode();
void check_auto_restore();
MeetingModeStatus meeting_mode_status();

json::Generic enable_reply(const Result<EnableResult>& r);
json::Generic disable_reply(const Result<DisableResult>& r);
json::Generic status_reply(const MeetingModeStatus& s);

// The `meeting-mode` command; action is "on", "off" or "status".
int run_meeting_mode_command(std::string_view action);

}  // namespace kv::meeting_mode
