#pragma once
// The terminal process monitor.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sysinfo.hpp"

namespace kv::top {

struct TermSize {
  unsigned columns = 0;
  unsigned rows = 0;
};

// The smallest window a frame fits in: the three heading lines, one process row, and a name
// column of 12 beside the fixed columns.
inline constexpr unsigned kMinColumns = 50;
inline constexpr unsigned kMinRows = 4;

// One frame of the monitor for a terminal of the given size (none: the size is unknown, and 21
// rows of the full width are drawn). Every line is cut to the window's width, so nothing wraps;
// the frame uses all rows but the last, so the cursor never scrolls it.
std::string render_frame(const platform::HostSample& host, const std::vector<platform::ProcessSample>& processes,
                         std::optional<TermSize> size);

// The `top` command: redraws every 2 seconds, and at once on a key or a window resize, until q or
// Ctrl+C.
int run_top();

}  // namespace kv::top
