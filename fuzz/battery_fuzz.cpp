// pmset -g batt and ioreg readers, and the snapshot's battery and memory-pressure readers.
#include "battery/battery.hpp"
#include "collector/snapshot.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = kv::fuzz::text(data, size);
  kv::battery::BatteryStatus s;
  kv::battery::apply_pmset(in, s);
  kv::battery::apply_ioreg(in, s);
  KV_FUZZ_CHECK(!(s.health_percent > 100.0));
  const auto [charge, charging] = kv::collector::parse_battery_charge(in);
  (void)charging;
  (void)charge;
  const auto level = kv::collector::parse_memory_pressure(in);
  KV_FUZZ_CHECK(!level.empty());
  return 0;
}
