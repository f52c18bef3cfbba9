#include <fmt/format.h>

#include <cstdio>

#include "platform/os_name.hpp"
#include "quick/quick.hpp"

namespace kv::quick {

int run_info() {
  // The heading goes out before the snapshot's half-second wait.
  std::fputs("Kestoravin v1.5.4\n\n", stdout);
  std::fflush(stdout);
  const auto s = collector::take_snapshot();
  const auto os = platform::os_name();
  const std::string label = os.label + ":";
  std::string out = fmt::format("System:  {} CPU cores, {:.0f} GiB RAM\n", s.cpu_count,
                                gib(s.memory_total));
  out += fmt::format("{:<9}{}\n\n", label, os.long_name);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace kv::quick
