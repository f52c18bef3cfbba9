#pragma once
// One-click optimization: end telemetry and tool daemons, freeze indexing and sync services,
// clean week-old cache and log files, purge inactive memory.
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

struct OptimizationResult {
  std::vector<StoppedProcess> stopped;
  std::vector<std::string> paused;
  double cache_cleared_mb = 0;
  double memory_saved_mb = 0;
  float cpu_saved = 0;
  bool purged = false;
};

// Names against the lists, ignoring case, as whole names or by containment (the system's way
// unless a caller asks for the other).
bool matches_stop_list(std::string_view name, platform::ListMatching how = platform::list_matching());
bool matches_pause_list(std::string_view name, platform::ListMatching how = platform::list_matching());
// The services `optimize` pauses; `battery restore` resumes them by the same rule.
const identity::NameList& pause_list(platform::ListMatching how = platform::list_matching());

// Bytes under path by `du -sk`; 0 when it cannot be measured.
std::uint64_t directory_size(const std::string& path);
std::uint64_t parse_du_kib(std::string_view output);

// progress, when given, hears about each folder before it is cleaned.
Result<OptimizationResult> run_optimization(OptimizationMode mode,
                                            const std::function<void(const std::string&)>& progress = {});
// The same steps over an already taken snapshot.
OptimizationResult optimize_snapshot(const collector::SystemSnapshot& snap, OptimizationMode mode,
                                     const std::function<void(const std::string&)>& progress = {});

std::string format_result(const OptimizationResult& r);

// The `optimize` command.
int run_optimize_command(const std::string& mode, bool dry_run);

}  // namespace kv::optimize
