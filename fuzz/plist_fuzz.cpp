// Launch-job property lists (text form) and launchctl list output.
#include "fuzz/fuzz.hpp"
#include "startup/startup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = kv::fuzz::text(data, size);
  if (auto program = kv::startup::plist_program(in)) KV_FUZZ_CHECK(program->size() <= size);
  for (const auto& label : kv::startup::parse_launchctl_list(in)) KV_FUZZ_CHECK(label.size() <= size);
  return 0;
}
