// ps lines read by meeting mode: no crash, no read past the input, whatever the columns hold.
#include "fuzz/fuzz.hpp"
#include "meeting_mode/meeting_mode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto& line : kv::meeting_mode::parse_ps(kv::fuzz::text(data, size))) KV_FUZZ_CHECK(line.name.size() <= size);
  return 0;
}
