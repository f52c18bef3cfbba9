// Day-file lines: history points and pattern samples. What parses, written back and read again,
// gives the same line.
#include "fuzz/fuzz.hpp"
#include "history/history.hpp"
#include "patterns/patterns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = kv::fuzz::text(data, size);
  if (auto p = kv::history::parse_point(in)) {
    const std::string once = kv::history::serialize_point(*p);
    const auto again = kv::history::parse_point(once);
    KV_FUZZ_CHECK(again.has_value());
    KV_FUZZ_CHECK(kv::history::serialize_point(*again) == once);
  }
  if (auto d = kv::patterns::parse_data_point(in)) {
    const std::string once = kv::patterns::serialize_data_point(*d);
    const auto again = kv::patterns::parse_data_point(once);
    KV_FUZZ_CHECK(again.has_value());
    KV_FUZZ_CHECK(kv::patterns::serialize_data_point(*again) == once);
  }
  return 0;
}
