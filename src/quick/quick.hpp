#pragma once
// The quick report commands: status, analyze and info. Each takes one fresh snapshot.
#include <string>
#include <string_view>

#include "collector/snapshot.hpp"

namespace kv::quick {

// battery_state: the OS's own word for the battery's state, where it gives one.
std::string format_status(const collector::SystemSnapshot& s, std::optional<std::string> battery_state = std::nullopt);
// format: "csv" and "json" (exactly); anything else is the text report.
// `terminal`: the text goes to a terminal, so names in CSV print control characters as '?'.
// `tree`: the text report lists every process under its parent. `columns`: the window's width,
// which the command lines are cut to fit (none: 60 columns of them).
std::string format_analyze(collector::SystemSnapshot s, std::string_view format, bool terminal = false, bool tree = false,
                           std::optional<std::size_t> columns = std::nullopt);
std::string memory_text(std::uint64_t rss_bytes);
// One GPU as "GPU Apple M2 Pro: 42%, memory 512 MiB, 1000 MHz, 48°C" (only what is known).
std::string gpu_text(const collector::GpuDevice& g);
// Every GPU on one line (macOS adds that per-process use is not told); empty without one.
std::string gpu_line(const collector::SystemSnapshot& s);
inline double gib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1073741824.0; }

int run_status();
int run_analyze(const std::string& format, bool tree = false);
int run_info();

}  // namespace kv::quick
