// The GPU over HTTP: the same record in the snapshot the page reads and in the metrics a scraper
// reads, from a fake sysfs card (Linux) or the accelerator registry's text (the macOS paths).
#include <fstream>

#include "http/support.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using kv::test::Reply;

namespace {

// Both tests follow one order: lay out the fake files, push the environment entries, call start(),
// then poll over HTTP. The entries go in before start() so that the server process is launched
// with them.
class GpuServer : public kv::test::ServerFixture {
 protected:
  void sysfs_root() { set_env("KESTORAVIN_TEST_SYSFS_ROOT=" + (home_.dir() / "sys").string()); }
  void set_env(const std::string& e) { home_.env().push_back(e); }
  // The latest snapshot once `ready` holds for it, or the last one after five seconds.
  kv::json::Generic snapshot_when(const std::function<bool(const kv::json::Generic&)>& ready) {
    kv::json::Generic j;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5); std::chrono::steady_clock::now() < end;) {
      const Reply r = request("GET", "/api/snapshot");
      // A reply other than 200 leaves j as it was, null at first, and `ready` is still called with
      // it. Predicates therefore test contains() before indexing, since operator[] on a const
      // value needs the key to exist.
      if (r.status == 200) j = kv::json::Generic::parse(r.body);
      if (ready(j)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return j;
  }
};

}  // namespace

TEST_F(GpuServer, TheSnapshotAndTheMetricsCarryTheSameDevice) {
  // The first "sys" is the fake root handed over by sysfs_root(); the second stands for /sys
  // inside it.
  const fs::path dev = home_.dir() / "sys/sys/class/drm/card1/device";
  fs::create_directories(dev);
  std::ofstream(dev / "uevent") << "DRIVER=amdgpu\nPCI_ID=1002:73FF\nPCI_SLOT_NAME=0000:03:00.0\n";
  std::ofstream(dev / "gpu_busy_percent") << "37\n";
  // The shift is done in 64 bits because 3 << 30 is 3221225472, too large for an int.
  std::ofstream(dev / "mem_info_vram_used") << (3ULL << 30) << "\n";
  sysfs_root();
  // Both sources are supplied on every platform; macos_paths() below decides which one the
  // expected values follow.
  set_env("KV_FAKE_IOREG_GPU_FILE=" + std::string(KV_FIXTURES) + "/gpu/ioreg_apple_m2.txt");
  start();
  const auto j = snapshot_when([](const auto& s) { return s.contains("gpus") && !s["gpus"].empty(); });
  ASSERT_EQ(j["gpus"].size(), 1u) << j.dump();
  const bool mac = home_.macos_paths();
  const auto& g = j["gpus"][0];
  EXPECT_EQ(g["device"], mac ? "gpu0" : "card1");
  EXPECT_EQ(g["name"], mac ? "Apple M2 Pro" : "AMD GPU 1002:73FF");
  EXPECT_EQ(g["utilization_percent"], mac ? 42.0 : 37.0);
  EXPECT_EQ(g["memory_used"], mac ? 512ULL << 20 : 3ULL << 30);
  const Reply m = request("GET", "/metrics");
  ASSERT_EQ(m.status, 200);
  const std::string series = mac ? "kestoravin_gpu_utilization_percent{device=\"gpu0\",name=\"Apple M2 Pro\"} 42\n"
                                 : "kestoravin_gpu_utilization_percent{device=\"card1\",name=\"AMD GPU 1002:73FF\"} 37\n";
  EXPECT_NE(m.body.find(series), std::string::npos) << m.body;
  // The fake card has a used-memory file but no total, so the series must be absent, not exported
  // as zero.
  EXPECT_EQ(m.body.find("kestoravin_gpu_memory_total_bytes"), std::string::npos) << "neither device says a total";
  // The live ring the page's GPU chart starts from holds the reading too.
  kv::json::Generic live;
  // A reading can reach the snapshot before the history, so this polls separately and looks at the
  // last entry, the one asserted below.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8); std::chrono::steady_clock::now() < end;) {
    live = kv::json::Generic::parse(request("GET", "/api/history?range=live").body);
    if (!live.empty() && live.back().contains("gpu")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live.back()["gpu"], mac ? 42.0 : 37.0) << live.dump();
}

TEST_F(GpuServer, NoGpuIsNoDeviceNoSeriesAndNoProcessFigure) {
  fs::create_directories(home_.dir() / "sys/sys/class");
  sysfs_root();
  start();
  // Waits for processes because an empty GPU list looks the same whether no card was found or
  // nothing was sampled yet. It also gives the loop below rows to check.
  const auto j = snapshot_when([](const auto& s) { return s.contains("processes") && !s["processes"].empty(); });
  ASSERT_TRUE(j["gpus"].is_array());
  EXPECT_TRUE(j["gpus"].empty());
  for (const auto& p : j["processes"]) ASSERT_TRUE(p["gpu_percent"].is_null()) << p;
  const Reply m = request("GET", "/metrics");
  ASSERT_EQ(m.status, 200);
  // Matching the bare prefix catches any GPU series, whatever its suffix or labels.
  EXPECT_EQ(m.body.find("kestoravin_gpu_"), std::string::npos) << m.body;
  EXPECT_EQ(m.body.find("kestoravin_process_gpu_"), std::string::npos) << m.body;
  for (const auto& e : kv::json::Generic::parse(request("GET", "/api/history?range=live").body)) EXPECT_FALSE(e.contains("gpu")) << e;
}
