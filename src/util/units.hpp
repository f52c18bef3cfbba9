#pragma once
// How figures read on every surface. Sizes and rates use powers of 1024 with the binary labels
// (KiB, MiB, GiB), the same arithmetic as the memory figures; a figure the system does not give
// reads as an em dash, never as zero.
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::units {

inline constexpr std::string_view kUnknown = "—";
inline constexpr double kKiB = 1024.0, kMiB = 1048576.0, kGiB = 1073741824.0;

// "0 B/s", "512 B/s", "1.5 KiB/s", "120 KiB/s", "12.0 MiB/s": three figures at most, so the
// text never takes more than 10 columns. Negative or not-a-number reads 0.
std::string rate(double bytes_per_s);
// The same steps for a size: "512 B", "1.5 KiB", "12.0 MiB", "3.2 GiB".
std::string size(double bytes);

}  // namespace kv::units
