#include "server/self_cost.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace kv::server {

float CpuWindow::add(double wall_s, double cpu_s) {
  readings_.emplace_back(wall_s, cpu_s);
  // Keep the newest reading that is at least a span old as the base of the window.
  while (readings_.size() > 2 && wall_s - readings_[1].first >= span_s_) readings_.pop_front();
  const auto& [w0, c0] = readings_.front();
  if (readings_.size() < 2 || wall_s <= w0) return 0;
  return static_cast<float>((cpu_s - c0) / (wall_s - w0) * 100.0);
}

double own_cpu_seconds() {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::uint64_t own_resident_bytes(const collector::SystemSnapshot& snap) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (const auto& p : snap.processes)
    if (p.pid == self) return p.memory_rss;
  return 0;
}

}  // namespace kv::server
