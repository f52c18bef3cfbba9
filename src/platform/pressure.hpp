#pragma once
// Memory pressure from the kernel's pressure stall information (/proc/pressure/memory).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv::platform {

// Thresholds on the share of the last 10 s that tasks stalled waiting for memory:
//   "critical" when full avg10 >= 5 (every runnable task stalled at once) or some avg10 >= 40;
//   "warn"     when some avg10 >= 10;
//   "normal"   below that;
//   "unknown"  when the text holds no readable "some" line.
inline constexpr double kPsiWarnSome = 10, kPsiCriticalSome = 40, kPsiCriticalFull = 5;
std::string memory_pressure_from_psi(std::string_view text);

// The OS's own pressure level; none where the pressure tool speaks for it (macOS).
std::optional<std::string> read_memory_pressure_level();

}  // namespace kv::platform
