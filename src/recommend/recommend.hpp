#pragma once
// Advice for speeding the machine up, from one look at its processes and memory.
#include <cstdint>
#include <string>
#include <vector>

#include "collector/snapshot.hpp"
#include "patterns/patterns.hpp"
#include "util/json.hpp"

namespace kv::recommend {

struct ProcessUsage {
  std::string name;
  std::uint64_t memory_bytes = 0;
  double runtime_hours = 0;
  std::uint32_t pid = 0;
  float cpu_percent = 0;
};

struct Recommendation {
  std::string id;
  std::string severity;  // "critical", "warning", "info"
  std::string title;
  std::string description;
  std::string category;  // "idle", "memory", "cpu", "docker", "browser", "pattern"
  std::uint64_t estimated_savings_memory_bytes = 0;
  float estimated_savings_cpu = 0;
  std::vector<std::uint32_t> target_pids;
  std::string action;  // "quit", "force_quit", "info"
};

// local_hour: the current local hour, 0-23 (for time-of-day patterns). Pure.
std::vector<Recommendation> generate_recommendations(const std::vector<ProcessUsage>& processes,
                                                     std::uint64_t total_memory, std::uint64_t used_memory,
                                                     const std::vector<patterns::Pattern>& learned, int local_hour);

// A cheap fingerprint of the 20 busiest processes' names and CPU/memory buckets.
std::uint64_t process_fingerprint(const std::vector<collector::ProcessInfo>& processes);

json::Generic to_json_value(const Recommendation& r);

std::string format_recommendations(const std::vector<Recommendation>& recs);

// The `recommend` command.
int run_recommend_command();

}  // namespace kv::recommend
