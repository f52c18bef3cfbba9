// The GPU on the command line: a fake sysfs with an AMD card (Linux), the accelerator registry's
// text (the macOS paths), the stand-in NVML library, and a machine without any GPU.
#include <gtest/gtest.h>

#include <fstream>

#include "support/cli_fixture.hpp"

namespace fs = std::filesystem;

namespace {

class Gpu : public Cli {
 protected:
  // An amdgpu card busy 37 % with 3 of 8 GiB VRAM, and an M2 Pro for the macOS paths.
  void fake_gpus() {
    const fs::path dev = home_.dir() / "sys/sys/class/drm/card1/device";
    fs::create_directories(dev);
    std::ofstream(dev / "uevent") << "DRIVER=amdgpu\nPCI_ID=1002:73FF\nPCI_SLOT_NAME=0000:03:00.0\n";
    std::ofstream(dev / "product_name") << "AMD Radeon RX 6600\n";
    std::ofstream(dev / "gpu_busy_percent") << "37\n";
    std::ofstream(dev / "mem_info_vram_used") << (3ULL << 30) << "\n";
    std::ofstream(dev / "mem_info_vram_total") << (8ULL << 30) << "\n";
    set_env("KESTORAVIN_TEST_SYSFS_ROOT=" + (home_.dir() / "sys").string());
    set_env("KV_FAKE_IOREG_GPU_FILE=" + std::string(KV_FIXTURES) + "/gpu/ioreg_apple_m2.txt");
  }
  kv::json::Generic analyze_json() {
    const auto r = run({"analyze", "--format", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return kv::json::Generic::parse(r.out);
  }
};

}  // namespace

TEST_F(Gpu, AnalyzeShowsTheDevicesAndWherePerProcessUseIsKnown) {
  fake_gpus();
  const auto text = run({"analyze"});
  ASSERT_EQ(text.status, 0) << text.err;
  const auto j = analyze_json();
  ASSERT_EQ(j["gpus"].size(), 1u) << j["gpus"];
  const auto& g = j["gpus"][0];
  if (home_.macos_paths()) {
    EXPECT_NE(text.out.find("\nGPU Apple M2 Pro: 42%, memory 512 MiB | per-process GPU: not available on macOS\n"), std::string::npos)
        << text.out;
    EXPECT_EQ(text.out.find("GPU%"), std::string::npos);
    EXPECT_EQ(g["device"], "gpu0");
    EXPECT_EQ(g["utilization_percent"], 42.0);
    EXPECT_TRUE(g["memory_total"].is_null());
    for (const auto& p : j["processes"]) ASSERT_TRUE(p["gpu_percent"].is_null()) << p;
  } else {
    EXPECT_NE(text.out.find("\nGPU AMD Radeon RX 6600: 37%, memory 3.0/8.0 GiB\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" NET   GPU% Command\n"), std::string::npos) << text.out;
    EXPECT_EQ(g["device"], "card1");
    EXPECT_EQ(g["name"], "AMD Radeon RX 6600");
    EXPECT_EQ(g["utilization_percent"], 37.0);
    EXPECT_EQ(g["memory_used"], 3ULL << 30);
    EXPECT_EQ(g["memory_total"], 8ULL << 30);
    EXPECT_TRUE(g["temperature_c"].is_null());
    // This program's own process holds no GPU file: a known 0, not unknown.
    bool own_seen = false;
    for (const auto& p : j["processes"])
      if (p["name"] == "kestoravin") {
        own_seen = true;
        EXPECT_EQ(p["gpu_percent"], 0.0) << p;
      }
    EXPECT_TRUE(own_seen);
  }
}

TEST_F(Gpu, NvidiaThroughNvmlWithTwoDevicesAndTwoProcesses) {
#ifdef KV_FAKE_NVML_DIR
  if (!home_.take_linux_paths()) GTEST_SKIP() << "NVML is the Linux path";
  set_env(std::string("LD_LIBRARY_PATH=") + KV_FAKE_NVML_DIR);
#else
  GTEST_SKIP() << "NVML is the Linux path";
#endif
  const auto j = analyze_json();
  ASSERT_EQ(j["gpus"].size(), 2u) << j["gpus"];
  EXPECT_EQ(j["gpus"][0]["device"], "nvidia0");
  EXPECT_EQ(j["gpus"][0]["utilization_percent"], 71.0);
  EXPECT_EQ(j["gpus"][1]["name"], "NVIDIA A100-SXM4-40GB");
  EXPECT_TRUE(j["gpus"][1]["frequency_mhz"].is_null());
  // The library reports the process that loaded it (35 % + 5 %) and that one's parent (20 %).
  std::map<std::string, double> busy;
  for (const auto& p : j["processes"])
    if (p["gpu_percent"].is_number() && p["gpu_percent"].get<double>() > 0) busy[p["name"]] = p["gpu_percent"];
  ASSERT_EQ(busy.size(), 2u) << j["processes"];
  EXPECT_EQ(busy["kestoravin"], 40.0);
  const auto text = run({"analyze"});
  EXPECT_NE(text.out.find("GPU NVIDIA GeForce RTX 4090: 71%, memory 8.0/24.0 GiB, 2520 MHz, 66°C | GPU NVIDIA A100-SXM4-40GB: 12%"),
            std::string::npos)
      << text.out;
}

TEST_F(Gpu, AMachineWithoutAGpuShowsNoneAnywhere) {
  fs::create_directories(home_.dir() / "sys/sys/class");
  set_env("KESTORAVIN_TEST_SYSFS_ROOT=" + (home_.dir() / "sys").string());
  const auto text = run({"analyze"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.find("GPU"), std::string::npos) << text.out;
  const auto j = analyze_json();
  EXPECT_TRUE(j["gpus"].is_array() && j["gpus"].empty());
  for (const auto& p : j["processes"]) ASSERT_TRUE(p["gpu_percent"].is_null()) << p;
}

TEST_F(Gpu, TheScoreReportSaysWhenTheGpuIsBusy) {
  fake_gpus();
  std::ofstream(home_.dir() / "sys/sys/class/drm/card1/device/gpu_busy_percent") << "95\n";
  const auto r = run({"score"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Nothing here uses the card, so the report names the device; the M2 of the macOS paths is at 42 %.
  const std::string note = "\n  ⚠ AMD Radeon RX 6600 is 95% busy.\n\n";  // NO_COLOR: no escapes
  if (home_.macos_paths())
    EXPECT_EQ(r.out.find("busy"), std::string::npos) << r.out;
  else
    EXPECT_NE(r.out.find(note), std::string::npos) << r.out;
}
