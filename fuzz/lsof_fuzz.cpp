// lsof -F output (listening ports).
#include "fuzz/fuzz.hpp"
#include "ports/ports.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto& p : kv::ports::parse_lsof_output(kv::fuzz::text(data, size))) {
    KV_FUZZ_CHECK(kv::text::is_valid_utf8(p.process_name));
    // Port 0 cannot be listened on, so a row carrying it means a bad number got through the
    // parser.
    KV_FUZZ_CHECK(p.port != 0);
  }
  return 0;
}
