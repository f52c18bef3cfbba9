#pragma once
// The terminal process monitor.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sysinfo.hpp"

namespace kv::top {

// One frame of the monitor for a terminal of `rows` rows (none: the size is unknown).
std::string render_frame(const platform::HostSample& host, const std::vector<platform::ProcessSample>& processes,
                         std::optional<unsigned> rows);

// The `top` command: redraws every 2 seconds until q or Ctrl+C.
int run_top();

}  // namespace kv::top
