#pragma once
// The system-information facility: one handle that remembers the previous counters, so CPU
// figures always cover the interval between two refreshes of the same handle.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::platform {

struct ProcessSample {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> ppid;  // none when the system gives no parent
  std::string name;                   // valid UTF-8
  std::string status;                 // state name ("Run", "Sleep", "Zombie", ...)
  float cpu_percent = 0;              // percent of one core since the previous refresh
  std::uint64_t rss_bytes = 0;
  std::uint64_t vms_bytes = 0;
  std::uint64_t start_time_s = 0;     // epoch seconds when the process started
};

struct HostSample {
  float cpu_percent = 0;  // average over all logical CPUs since the previous refresh
  std::uint32_t cpu_count = 0;
  std::uint64_t memory_total = 0;
  std::uint64_t memory_available = 0;
  std::uint64_t memory_used = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_free = 0;
};

class SystemInfo {
 public:
  // root: where the kernel's tables live; empty means the running system.
  explicit SystemInfo(std::string root = {});
  ~SystemInfo();
  SystemInfo(SystemInfo&&) noexcept;
  SystemInfo& operator=(SystemInfo&&) noexcept;
  SystemInfo(const SystemInfo&) = delete;
  SystemInfo& operator=(const SystemInfo&) = delete;

  void refresh_memory();
  void refresh_cpu();
  // Processes that ended since the last refresh are dropped.
  void refresh_processes();
  void refresh_all() {
    refresh_memory();
    refresh_cpu();
    refresh_processes();
  }

  const HostSample& host() const;
  const std::vector<ProcessSample>& processes() const;
  // Kernel boot time in epoch seconds; none when it cannot be read.
  std::optional<std::uint64_t> boot_time_s() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::platform
