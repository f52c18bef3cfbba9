#pragma once
// One-click optimization: end telemetry and tool daemons, freeze indexing and sync services,
// clean week-old cache and log files, purge inactive memory.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/snapshot.hpp"
#include "identity/identity.hpp"
#include "platform/process_tree.hpp"
#include "util/result.hpp"

namespace kv::optimize {

enum class OptimizationMode { Conservative, Balanced, Aggressive };
// Case-insensitive; none for anything but the three mode names.
std::optional<OptimizationMode> parse_mode(std::string_view text);

struct StoppedProcess {
  std::string name;
  std::uint32_t pid = 0;
  float cpu_percent = 0;
  float memory_mb = 0;
};

// A container paused through its engine, by id; the watcher unpauses it at the deadline.
struct PausedContainer {
  std::string name, id, image;
};

struct OptimizationResult {
  std::vector<StoppedProcess> stopped;
  std::vector<std::string> paused;
  std::vector<std::uint32_t> paused_pids;  // beside paused, in its order: what a thaw resumes
  double cache_cleared_mb = 0;
  double memory_saved_mb = 0;
  float cpu_saved = 0;
  bool purged = false;
  std::vector<std::string> skipped;  // actions of the mode that this OS does not have, in words
  std::optional<double> thaw_at;     // when the watcher thaws what was frozen (held runs only)
  std::string hold_error;            // why nothing was frozen in a held run (empty when all went well)
  // Idle containers paused (balanced and aggressive), always with a deadline, even when someone
  // watches: a paused container looks like a dead service, and nobody remembers to unpause it.
  std::vector<PausedContainer> containers;
  std::optional<double> containers_thaw_at;
  std::string container_tool;   // the engine's own command-line tool, for the unpause command
  std::string container_error;  // why no container was paused (empty when all went well)
};

// What a run would do, for --dry-run: the processes it would end and freeze, the folders it
// would clean with the bytes of week-old files in them, and what it would skip on this OS.
struct PlannedClean {
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};
struct OptimizationPlan {
  std::vector<StoppedProcess> end, freeze;
  bool freezes = false;  // the mode freezes at all
  std::vector<PausedContainer> pause_containers;
  std::vector<PlannedClean> clean;
  bool purge = false;
  std::vector<std::string> skipped;
};
OptimizationPlan plan_optimization(const collector::SystemSnapshot& snap, OptimizationMode mode);
std::string format_plan(const OptimizationPlan& p, std::size_t process_count);
// The regular files under path that the cleaning step's `find -mtime +7` deletes (last changed
// eight or more whole days ago), without following links: their bytes and their number.
struct WeekOld {
  std::uint64_t bytes = 0, files = 0;
};
WeekOld week_old_files(const std::string& path);
// The folders the cleaning step goes through, "~" expanded, in order: this OS's regenerable
// caches (the macOS folders where the platform names none).
std::vector<std::string> cache_folders();
// The purge step where this OS has it; otherwise the sentence saying it was skipped.
std::optional<std::string> purge_skipped();
// The command that resumes frozen processes, by pid; empty when none are frozen.
std::string thaw_command(const std::vector<std::uint32_t>& pids);
// The same for paused containers, by name (quoted for a shell); empty when none.
std::string unpause_command(const OptimizationResult& r);

// A running container with under 0.5 % of a core in this sample: paused, it loses nothing a
// developer notices, and gives back what its idle loops cost.
bool idle_container(const collector::ContainerInfo& c);
// Pauses the snapshot's idle containers through its engine for hold (the watcher unpauses them
// then), each on record before its pause; nothing is paused when the record cannot be kept.
void pause_idle_containers(const collector::SystemSnapshot& snap, std::chrono::milliseconds hold, OptimizationResult& r);

// Names against the lists, ignoring case, as whole names or by containment (the system's way
// unless a caller asks for the other).
bool matches_stop_list(std::string_view name, platform::ListMatching how = platform::list_matching());
bool matches_pause_list(std::string_view name, platform::ListMatching how = platform::list_matching());
// The services `optimize` pauses; `battery restore` resumes them by the same rule.
const identity::NameList& pause_list(platform::ListMatching how = platform::list_matching());

// Bytes under path by `du -sk`; 0 when it cannot be measured.
std::uint64_t directory_size(const std::string& path);
std::uint64_t parse_du_kib(std::string_view output);

// progress, when given, hears about each folder before it is cleaned. hold_for, when given (a
// scheduled run, which nobody watches): what is frozen is handed to the meeting-mode watcher,
// each pid on record before its STOP, and thawed that long after; nothing is frozen when the
// record cannot be kept.
Result<OptimizationResult> run_optimization(OptimizationMode mode,
                                            const std::function<void(const std::string&)>& progress = {},
                                            std::optional<std::chrono::milliseconds> hold_for = std::nullopt);
// The same steps over an already taken snapshot.
OptimizationResult optimize_snapshot(const collector::SystemSnapshot& snap, OptimizationMode mode,
                                     const std::function<void(const std::string&)>& progress = {},
                                     std::optional<std::chrono::milliseconds> hold_for = std::nullopt);
// How long a scheduled run's freezes last.
inline constexpr std::chrono::minutes kScheduledHold{30};

std::string format_result(const OptimizationResult& r);
// Lines naming what is now frozen and how to thaw it, and what was skipped; empty when neither.
std::string format_frozen_and_skipped(const OptimizationResult& r);

// The `optimize` command; scheduled: the run of the timer or the launchd job (hold_for as above).
int run_optimize_command(const std::string& mode, bool dry_run, std::optional<std::chrono::milliseconds> hold_for = std::nullopt);

}  // namespace kv::optimize
