// The schedule's time and day options.
#include "fuzz/fuzz.hpp"
#include "schedule/schedule.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = kv::fuzz::text(data, size);
  // Both bounds are exclusive: 23:59 is the last time that may come back, and a parsed 24:00 would
  // abort here.
  if (auto t = kv::schedule::parse_schedule_time(in)) KV_FUZZ_CHECK(t->first < 24 && t->second < 60);
  if (auto d = kv::schedule::parse_schedule_days(in))
    for (auto day : *d) KV_FUZZ_CHECK(day <= 6);
  return 0;
}
