#pragma once
// Meeting mode: freeze heavy background applications of the current user for a call, thaw
// them later (by command, from the dashboard, or automatically).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_tree.hpp"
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
  // When each paused process started (platform::process_start_mark; 0 where unknown), so that a
  // thaw continues only the process that was frozen, never a newer one that got its pid.
  // Empty when none is known.
  std::vector<std::uint64_t> paused_start_marks;
  // Containers paused through the engine's API, by id, with their names and the engine's socket;
  // unpaused the same way. Empty when none.
  std::vector<std::string> paused_containers;
  std::vector<std::string> paused_container_names;
  std::string container_engine;
};

struct PausedProcess {
  std::string name;
  std::uint32_t pid = 0;
  float cpu_percent = 0;
  float memory_mb = 0;
};

struct PausedContainer {
  std::string name, id, image;
  float cpu_percent = 0;
  float memory_mb = 0;
};

struct EnableResult {
  std::vector<PausedProcess> paused;
  std::vector<PausedContainer> containers;
  float cpu_percent = 0;
  float memory_mb = 0;
  std::string watcher_error;  // why no watcher holds the deadline (empty when one does)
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
  std::vector<std::string> paused_containers;  // names
};

// A target "container:<name>" names a container of the local engine, "container:*" every running
// one; they are paused through the engine, never matched against process names.
constexpr std::string_view kContainerTarget = "container:";
bool container_target_matches(const std::vector<std::string>& targets, std::string_view container_name);

// One line of `ps -A -o pid,uid,pcpu,rss,comm`.
struct PsLine {
  std::uint32_t pid = 0, uid = 0;
  float cpu = 0, memory_mb = 0;
  std::string name;
};
// A line whose pid is beyond pid_limit is left out (and added to dropped when given); the header
// and pids 0 and 1 read as pid 0.
std::vector<PsLine> parse_ps(std::string_view output, std::uint32_t pid_limit = platform::pid_limit(),
                             std::vector<std::string>* dropped = nullptr);
// ps shows the kernel's short name, which Linux cuts at 15 bytes: each line takes the name the
// rest of the program shows for that pid, so that targets match what the user sees.
void name_as_shown(std::vector<PsLine>& lines);
// The candidates to freeze, in ps order. A target matches by containment either way
// (case-sensitive) or, where the system's lists match exactly, by whole name ignoring case;
// an empty target matches nothing.
std::vector<PsLine> candidates(const std::vector<PsLine>& lines, std::optional<std::uint32_t> uid,
                               const MeetingModeConfig& config,
                               platform::ListMatching how = platform::list_matching());

// Pauses the running containers the targets name, each recorded (and saved) before it is paused;
// false when the state could not be saved (what was paused is then unpaused again).
bool pause_containers(const MeetingModeConfig& config, MeetingModeState& state, EnableResult& result);
// Unpauses what the state names, counting into r.
void unpause_containers(const MeetingModeState& state, DisableResult& r);

MeetingModeConfig load_config();
MeetingModeState load_state();
Status save_state(const MeetingModeState& state);

// The session is on record before the first process is frozen, and each pid is recorded before
// its STOP, with a watcher already holding the deadline: however the caller ends, nothing stays
// frozen past it. A minute is shorter only in tests.
Result<EnableResult> enable_meeting_mode(std::chrono::milliseconds minute = std::chrono::minutes(1));
Result<DisableResult> disable_meeting_mode();
void check_auto_restore();
// check_auto_restore on a state already read; true when its time had come.
bool restore_if_due(const MeetingModeState& s);
MeetingModeStatus meeting_mode_status();

// Processes another action froze (a scheduled `optimize`, which nobody watches) and containers
// `optimize` paused, for the watcher to thaw at thaw_at: recorded, like meeting mode's, before
// each STOP or pause. Empty when none.
struct HeldFreeze {
  std::vector<std::uint32_t> pids;
  std::vector<std::string> names;
  std::vector<std::uint64_t> start_marks;  // one per pid, 0 where unknown
  // Paused through the engine at container_engine (its socket), by id, with their names.
  std::vector<std::string> containers, container_names;
  std::string container_engine;
  double thaw_at = 0;
  bool empty() const { return pids.empty() && containers.empty(); }
  bool operator==(const HeldFreeze&) const = default;
};
HeldFreeze load_held_freeze();
Status save_held_freeze(const HeldFreeze& h);
// Thaws a held freeze whose time has come and clears its record; true when it was due.
bool thaw_held_if_due(const HeldFreeze& h);

// Thawing that survives its starter. Whatever turns meeting mode on also starts a watcher: the
// same program, detached, that holds the deadline and thaws at it even when the command, the
// server or the session that froze the processes is gone. One watcher per data folder (a lock
// file); it follows whatever session the state file holds and exits once meeting mode is off.
Status start_watcher();
// The watcher itself (a hidden command word). Returns once meeting mode is off and no held
// freeze is left.
int run_watcher();
// What every command and the server's start do first: thaw a session whose time has passed and,
// while one is on, make sure a watcher holds its deadline. Costs one small file read when off.
void restore_or_watch();

json::Generic enable_reply(const Result<EnableResult>& r);
json::Generic disable_reply(const Result<DisableResult>& r);
json::Generic status_reply(const MeetingModeStatus& s);

// The `meeting-mode` command; action is "on", "off" or "status".
int run_meeting_mode_command(std::string_view action, std::chrono::milliseconds minute = std::chrono::minutes(1));

}  // namespace kv::meeting_mode
