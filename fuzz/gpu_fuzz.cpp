// The GPU readers of outside text: ioreg's accelerator registry and a DRM client's fdinfo.
#include <cmath>

#include "fuzz/fuzz.hpp"
#include "platform/gpu.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = kv::fuzz::text(data, size);
  for (const auto& g : kv::platform::gpus_from_accelerators(kv::platform::parse_ioreg_accelerators(in))) {
    KV_FUZZ_CHECK(!g.utilization_percent || (*g.utilization_percent >= 0 && *g.utilization_percent <= 100));
    KV_FUZZ_CHECK(!g.device.empty());
  }
  if (const auto c = kv::platform::parse_drm_fdinfo(in)) {
    KV_FUZZ_CHECK(!c->driver.empty());
    // Against itself no time passes and no counter moves: every figure is 0 or none.
    for (const auto& [engine, pct] : kv::platform::drm_engine_percents(*c, *c, 1.0)) KV_FUZZ_CHECK(pct == 0.0);
  }
  return 0;
}
