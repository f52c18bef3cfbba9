#include <fmt/format.h>

#include <cstdio>

#include "platform/data_dir.hpp"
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
  out += fmt::format("{:<9}{}\n", label, os.long_name);
  // Data found only in the older macOS-style folder stays where it is; the user is told where the
  // standard folder would be, so moving it is their choice.
  if (const auto dir = platform::data_dir_choice(); dir.standard_path)
    out += fmt::format("Data:    {}\n         (older location, kept because it holds your data; move it to {} to use\n"
                       "         the standard folder)\n",
                       dir.path.string(), dir.standard_path->string());
  out += "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace kv::quick
