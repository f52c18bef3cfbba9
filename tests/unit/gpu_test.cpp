#include "platform/gpu.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using kv::platform::GpuSample;

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KV_FIXTURES) + "/gpu/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr std::uint64_t kMiB = 1ULL << 20;

// The devices of one Apple-silicon accelerator whose statistics are `stats` (the inside of its braces).
std::vector<kv::platform::GpuSample> one_accelerator(const std::string& stats) {
  return kv::platform::gpus_from_accelerators(kv::platform::parse_ioreg_accelerators(
      "+-o AGXAcceleratorG13G  <class AGXAcceleratorG13G, id 0x1, registered>\n"
      "  {\n"
      "    \"PerformanceStatistics\" = {" + stats + "}\n"
      "  }\n"));
}

}  // namespace

TEST(AcceleratorRegistry, DevicesFromIoregText) {
  struct Want {
    std::string device, name;
    std::optional<float> util;
    std::optional<std::uint64_t> used, total;
    std::optional<float> mhz, temp;
  };
  struct Case {
    std::string file;
    std::vector<Want> want;
  };
  const Case cases[] = {
      // Apple silicon: shared memory, so what the GPU holds is known and a total of its own is not.
      {"ioreg_apple_m2.txt", {{"gpu0", "Apple M2 Pro", 42, 512 * kMiB, std::nullopt, std::nullopt, std::nullopt}}},
      // An Intel Mac: the integrated GPU without a model (its class names it), the AMD one with
      // VRAM, clock and heat; the bare accelerator without statistics is no device.
      {"ioreg_intel_amd.txt",
       {{"gpu0", "IntelAccelerator", 3, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"gpu1", "AMD Radeon Pro 5500M", 57, 1536 * kMiB, 8192 * kMiB, 1000, 48}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto gpus = kv::platform::gpus_from_accelerators(kv::platform::parse_ioreg_accelerators(fixture(c.file)));
    ASSERT_EQ(gpus.size(), c.want.size());
    for (std::size_t i = 0; i < gpus.size(); ++i) {
      EXPECT_EQ(gpus[i].device, c.want[i].device);
      EXPECT_EQ(gpus[i].name, c.want[i].name);
      EXPECT_EQ(gpus[i].utilization_percent, c.want[i].util);
      EXPECT_EQ(gpus[i].memory_used, c.want[i].used);
      EXPECT_EQ(gpus[i].memory_total, c.want[i].total);
      EXPECT_EQ(gpus[i].frequency_mhz, c.want[i].mhz);
      EXPECT_EQ(gpus[i].temperature_c, c.want[i].temp);
    }
  }
}

TEST(AcceleratorRegistry, OutOfRangeAndOddValuesAreUnknown) {
  const auto gpus = one_accelerator(
      "\"Device Utilization %\"=250,\"Renderer Utilization %\"=12,\"Tiler Utilization %\"=20,"
      "\"Note, with comma\"=\"a,b}\",\"Nested\"={\"x\"=(1,2)},\"In use system memory\"=-5");
  ASSERT_EQ(gpus.size(), 1u);
  // 250 % is no percentage: the renderer and tiler figures stand in, the busier of the two.
  EXPECT_EQ(gpus[0].utilization_percent, 20.0f);
  EXPECT_EQ(gpus[0].memory_used, std::nullopt);
  EXPECT_EQ(gpus[0].name, "AGXAcceleratorG13G");
  // Numbers that are no numbers (found by the fuzz target) leave the figure unknown.
  const auto odd = one_accelerator(
      "\"Device Utilization %\"=nan,\"Renderer Utilization %\"=inf,\"Tiler Utilization %\"=20,"
      "\"In use system memory\"=nan,\"Alloc system memory\"=inf");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].utilization_percent, 20.0f);
  EXPECT_EQ(odd[0].memory_used, std::nullopt);
}

TEST(DrmFdinfo, ParsesClientUsage) {
  const auto i915 = kv::platform::parse_drm_fdinfo(
      "pos:\t0\nflags:\t02100002\nmnt_id:\t24\nino:\t1043\n"
      "drm-driver:\ti915\ndrm-pdev:\t0000:00:02.0\ndrm-client-id:\t17\n"
      "drm-engine-render:\t25000000 ns\ndrm-engine-video:\t0 ns\ndrm-engine-capacity-video:\t2\n"
      "drm-resident-system0:\t2048 KiB\ndrm-total-system0:\t4096 KiB\ndrm-resident-stolen-system0:\t1 MiB\n");
  ASSERT_TRUE(i915);
  EXPECT_EQ(i915->driver, "i915");
  EXPECT_EQ(i915->pdev, "0000:00:02.0");
  EXPECT_EQ(i915->client_id, 17u);
  ASSERT_EQ(i915->engines.size(), 2u);
  EXPECT_EQ(i915->engines[0].busy_ns, 25000000u);
  EXPECT_EQ(i915->engines[1].capacity, 2u);
  EXPECT_EQ(i915->memory_bytes, 3 * kMiB);  // resident only, over both regions

  const auto xe = kv::platform::parse_drm_fdinfo(
      "drm-driver:\txe\ndrm-client-id:\t4\ndrm-cycles-rcs:\t1000\ndrm-total-cycles-rcs:\t50000\ndrm-memory-vram0:\t8 MiB\n");
  ASSERT_TRUE(xe);
  ASSERT_EQ(xe->engines.size(), 1u);
  EXPECT_EQ(xe->engines[0].cycles, 1000u);
  EXPECT_EQ(xe->engines[0].total_cycles, 50000u);
  EXPECT_EQ(xe->memory_bytes, 8 * kMiB);  // older kernels' key

  // An ordinary file's fdinfo, and a DRM file of a kernel that keeps no client statistics.
  EXPECT_FALSE(kv::platform::parse_drm_fdinfo("pos:\t0\nflags:\t02\nmnt_id:\t24\nino:\t9\n"));
  EXPECT_FALSE(kv::platform::parse_drm_fdinfo("drm-driver:\ti915\n"));
}

TEST(DrmFdinfo, EnginePercentsBetweenReadings) {
  auto client = [](std::uint64_t render_ns, std::uint64_t video_ns, std::uint64_t cycles, std::uint64_t total) {
    kv::platform::DrmClient c;
    c.driver = "test";
    c.engines.resize(3);
    c.engines[0].name = "render";
    c.engines[0].busy_ns = render_ns;
    c.engines[1].name = "video";
    c.engines[1].busy_ns = video_ns;
    c.engines[1].capacity = 2;
    c.engines[2].name = "rcs";
    c.engines[2].cycles = cycles;
    c.engines[2].total_cycles = total;
    return c;
  };
  // Two seconds: render busy 1 s of 2 → 50 %; video 1 s of 2 s on two engines → 25 %; cycles 30 %.
  auto p = kv::platform::drm_engine_percents(client(1'000'000'000, 0, 100, 1000), client(2'000'000'000, 1'000'000'000, 400, 2000), 2.0);
  EXPECT_DOUBLE_EQ(p["render"], 50.0);
  EXPECT_DOUBLE_EQ(p["video"], 25.0);
  EXPECT_DOUBLE_EQ(p["rcs"], 30.0);
  // A counter that went back (a reset) tells nothing; jitter over the interval is held at 100 %.
  p = kv::platform::drm_engine_percents(client(5'000'000'000, 0, 500, 1000), client(1'000'000'000, 0, 400, 1000), 1.0);
  EXPECT_EQ(p.count("render"), 0u);
  EXPECT_EQ(p.count("rcs"), 0u);
  EXPECT_DOUBLE_EQ(p["video"], 0.0);
  p = kv::platform::drm_engine_percents(client(0, 0, 0, 0), client(1'100'000'000, 0, 0, 0), 1.0);
  EXPECT_DOUBLE_EQ(p["render"], 100.0);
}

