#include "platform/linux/gpu.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "collector/snapshot.hpp"

constexpr std::uint64_t kCardMiB = 1ULL << 20;

namespace fs = std::filesystem;
using kv::platform::ProcessSample;

namespace {

// A fake /proc with processes that hold DRM files: fd links into /dev/dri and their fdinfo.
class FakeTree {
 public:
  // The pid keeps test processes running side by side apart, and the counter keeps trees within
  // one process apart.
  FakeTree() : root_(fs::temp_directory_path() / ("kv-gpu-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    fs::create_directories(root_);
  }
  ~FakeTree() {
    if (fd_ >= 0) ::close(fd_);
    fs::remove_all(root_);
  }
  // Truncating lets a test move a counter on by writing the same file again. The stream is a
  // temporary, so the text is on disk when the call returns.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::trunc) << text;
  }
  // The target need not exist, since a symlink may dangle. Linking the same pid and fd twice
  // throws.
  void link(unsigned pid, int fd, const std::string& target) {
    fs::create_directories(root_ / "proc" / std::to_string(pid) / "fd");
    fs::create_symlink(target, root_ / "proc" / std::to_string(pid) / "fd" / std::to_string(fd));
  }
  // An i915 client's fdinfo: render and video engine time so far.
  void client(unsigned pid, int fd, unsigned id, std::uint64_t render_ns, std::uint64_t video_ns) {
    // Both engine times are running totals in nanoseconds. Every client reports the same PCI
    // address, so all of them count towards one device, and only the id tells them apart.
    write("proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd),
          "pos:\t0\nflags:\t02100002\ndrm-driver:\ti915\ndrm-pdev:\t0000:00:02.0\ndrm-client-id:\t" + std::to_string(id) +
              "\ndrm-engine-render:\t" + std::to_string(render_ns) + " ns\ndrm-engine-video:\t" + std::to_string(video_ns) + " ns\n");
  }
  // Opened on first use and then shared. The tree keeps ownership and closes it, so callers must
  // not. Something must already be written under proc, or the open fails and -1 comes back.
  int proc_fd() {
    if (fd_ < 0) fd_ = ::open((root_ / "proc").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd_;
  }
  fs::path root() const { return root_; }

 private:
  static inline int counter_ = 0;
  fs::path root_;
  int fd_ = -1;
};

// Tests build fresh samples before a later refresh, so a gpu_percent left from an earlier one
// cannot pass for a new result.
std::vector<ProcessSample> samples(std::initializer_list<unsigned> pids) {
  std::vector<ProcessSample> out;
  for (unsigned pid : pids) {
    ProcessSample s;
    s.pid = pid;
    out.push_back(s);
  }
  return out;
}

// The pid must be in the list, as the search result is dereferenced unchecked. The reference dies
// when the list is reassigned.
const ProcessSample& at(const std::vector<ProcessSample>& v, unsigned pid) {
  return *std::find_if(v.begin(), v.end(), [&](const auto& p) { return p.pid == pid; });
}

constexpr std::uint64_t kSecond = 1'000'000'000;

}  // namespace

TEST(DrmUsage, PerProcessPercentFromEngineTimeOverTwoReadings) {
  FakeTree t;
  t.link(100, 5, "/dev/dri/renderD128");
  t.link(100, 9, "/dev/dri/renderD128");  // a duplicate of fd 5: the same client
  t.link(100, 3, "/home/me/notes.txt");
  t.link(200, 4, "/dev/dri/card0");
  t.link(300, 1, "/dev/null");  // uses no GPU
  t.client(100, 5, 7, 1 * kSecond, 0);
  t.client(100, 9, 7, 1 * kSecond, 0);
  t.client(200, 4, 8, 0, 0);
  // Declared after the tree, so it is destroyed first, while the descriptor it was given is still
  // open.
  kv::platform::DrmUsage usage(t.proc_fd());

  auto procs = samples({100, 200, 300});
  auto busy = usage.refresh(procs, {}, 10.0);
  EXPECT_FALSE(at(procs, 100).gpu_percent) << "one reading is no rate";
  EXPECT_FALSE(at(procs, 200).gpu_percent);
  // Zero, not empty: a process without DRM files is known to use no GPU, while the other two are
  // not yet known.
  EXPECT_EQ(at(procs, 300).gpu_percent, 0.0f);
  EXPECT_TRUE(busy.empty());
  EXPECT_FALSE(usage.complete());

  // Two seconds on: 100 rendered 1.5 s (75 %), 200 decoded video for 0.5 s (25 %).
  t.client(100, 5, 7, 2500'000'000, 0);
  // Both descriptors of client 7 advance together. Counted twice, they would make 3 s of rendering
  // in a 2 s interval.
  t.client(100, 9, 7, 2500'000'000, 0);
  t.client(200, 4, 8, 0, 500'000'000);
  procs = samples({100, 200, 300});
  busy = usage.refresh(procs, {}, 12.0);
  EXPECT_FLOAT_EQ(*at(procs, 100).gpu_percent, 75.0f);
  EXPECT_FLOAT_EQ(*at(procs, 200).gpu_percent, 25.0f);
  EXPECT_EQ(at(procs, 300).gpu_percent, 0.0f);
  // The device: its busiest engine over all clients (render at 75 %), the duplicate counted once.
  ASSERT_EQ(busy.count("0000:00:02.0"), 1u);
  // Render ran 1.5 s of 2 s and video 0.5 s of 2 s; the larger share is reported, not their sum of
  // 100.
  EXPECT_FLOAT_EQ(busy["0000:00:02.0"], 75.0f);
  EXPECT_TRUE(usage.complete());
}

TEST(DrmUsage, ANewProcessUnderAnOldPidStartsOver) {
  FakeTree t;
  t.link(100, 5, "/dev/dri/renderD128");
  t.client(100, 5, 7, 1 * kSecond, 0);
  kv::platform::DrmUsage usage(t.proc_fd());
  auto procs = samples({100});
  usage.refresh(procs, {}, 1.0);
  // The pid now names another program that has its own client with a different id.
  t.client(100, 5, 99, 9 * kSecond, 0);
  procs = samples({100});
  // The second argument names the pids that were taken over. The old total of 1 s must not be set
  // against the new 9 s, so this counts as a first reading and gives no figure.
  usage.refresh(procs, {100}, 2.0);
  EXPECT_FALSE(at(procs, 100).gpu_percent);
}

TEST(DrmUsage, AProcessThatOpensTheGpuLaterIsFoundWhileItRuns) {
  FakeTree t;
  t.link(100, 1, "/dev/null");
  kv::platform::DrmUsage usage(t.proc_fd());
  auto procs = samples({100});
  usage.refresh(procs, {}, 1.0);
  EXPECT_EQ(at(procs, 100).gpu_percent, 0.0f);
  t.link(100, 6, "/dev/dri/renderD128");
  t.client(100, 6, 3, 0, 0);
  // Idle, or looked at a moment ago: its folder is not walked again.
  procs = samples({100});
  usage.refresh(procs, {}, 1.0 + kv::platform::DrmUsage::kRescanS);
  EXPECT_EQ(at(procs, 100).gpu_percent, 0.0f);
  procs = samples({100});
  // The clock is the same as in the call before, so CPU use is the one thing that changed and must
  // be what sets off the new walk.
  procs[0].cpu_percent = 30;
  usage.refresh(procs, {}, 1.0 + kv::platform::DrmUsage::kRescanS);
  EXPECT_FALSE(at(procs, 100).gpu_percent) << "its DRM file is found: a first reading";
  t.client(100, 6, 3, kSecond / 10, 0);
  procs = samples({100});
  // 0.1 s of rendering in 1 s gives 10 %. The sample looks idle again, yet a DRM file already
  // found is still read.
  usage.refresh(procs, {}, 2.0 + kv::platform::DrmUsage::kRescanS);
  EXPECT_FLOAT_EQ(*at(procs, 100).gpu_percent, 10.0f);
}

TEST(Nvml, DevicesAndProcessesThroughTheLoadedLibrary) {
  const std::string lib = std::string(KV_FAKE_NVML_DIR) + "/libnvidia-ml.so.1";
  const auto r = kv::platform::read_nvml(lib.c_str());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->devices.size(), 2u);
  EXPECT_EQ(r->devices[0].device, "nvidia0");
  EXPECT_EQ(r->devices[0].name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(r->devices[0].utilization_percent, 71.0f);
  EXPECT_EQ(r->devices[0].memory_used, 8ULL << 30);
  EXPECT_EQ(r->devices[0].memory_total, 24ULL << 30);
  EXPECT_EQ(r->devices[0].temperature_c, 66.0f);
  EXPECT_EQ(r->devices[0].frequency_mhz, 2520.0f);
  EXPECT_EQ(r->devices[1].frequency_mhz, std::nullopt);  // the device did not say
  // This process: its newest sample on device 0 (35 %) plus 5 % on device 1; the parent 20 %.
  ASSERT_EQ(r->process_percent.size(), 2u);
  EXPECT_FLOAT_EQ(r->process_percent.at(static_cast<std::uint32_t>(::getpid())), 40.0f);
  EXPECT_FLOAT_EQ(r->process_percent.at(static_cast<std::uint32_t>(::getppid())), 20.0f);

  // A library that is not there gives an empty result, not a failure.
  EXPECT_FALSE(kv::platform::read_nvml("libkv-no-such-nvml.so.1"));
}

namespace {

// A whole machine for SystemInfo: a /proc of host tables and two processes, and a sysfs root.
struct Machine {
  FakeTree t;
  std::string old_root;
  Machine() {
    t.write("proc/meminfo", "MemTotal: 8000 kB\nMemFree: 1000 kB\nMemAvailable: 3000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
    t.write("proc/stat", "cpu  0 0 0 0\ncpu0 10 0 10 80 0 0 0 0\nbtime 1700000000\n");
    for (unsigned pid : {100u, 200u})
      t.write("proc/" + std::to_string(pid) + "/stat",
              std::to_string(pid) + " (app" + std::to_string(pid) + ") S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100 4096000 10 0 0 0\n");
    // Gives the tree a sys/class folder with no drm folder in it, which is the state the test
    // without a GPU needs.
    t.write("sys/class/power_supply/AC/online", "1\n");
    // Copied into a string because the setenv that follows may invalidate the pointer from getenv.
    if (const char* r = std::getenv("KESTORAVIN_TEST_SYSFS_ROOT")) old_root = r;
    ::setenv("KESTORAVIN_TEST_SYSFS_ROOT", t.root().c_str(), 1);
  }
  ~Machine() {
    // A variable that was set but empty also ends up unset here.
    if (old_root.empty()) ::unsetenv("KESTORAVIN_TEST_SYSFS_ROOT");
    else ::setenv("KESTORAVIN_TEST_SYSFS_ROOT", old_root.c_str(), 1);
  }
};

}  // namespace

TEST(SystemGpu, AnIntelCardsUseIsItsClientsAndReachesTheSnapshot) {
  Machine m;
  // The slot name equals the drm-pdev that client() writes, which ties the client's engine time to
  // card0.
  m.t.write("sys/class/drm/card0/device/uevent", "DRIVER=i915\nPCI_ID=8086:46A6\nPCI_SLOT_NAME=0000:00:02.0\n");
  m.t.write("sys/class/drm/card0/gt_act_freq_mhz", "900\n");
  m.t.link(100, 5, "/dev/dri/renderD128");
  m.t.client(100, 5, 7, 0, 0);
  // The proc path is passed in, but the sysfs root comes from the environment, so the Machine must
  // exist first.
  kv::platform::SystemInfo sys((m.t.root() / "proc").string());
  sys.refresh_all();
  auto s = kv::collector::build_snapshot(sys);
  ASSERT_EQ(s.gpus.size(), 1u);
  EXPECT_EQ(s.gpus[0].device, "card0");
  EXPECT_EQ(s.gpus[0].utilization_percent, std::nullopt) << "no interval measured yet";
  EXPECT_EQ(s.gpus[0].frequency_mhz, 900.0f);

  // The engine counters move by far more than any real interval could hold: held at 100 %.
  m.t.client(100, 5, 7, 1000 * kSecond, 0);
  // 1000 s of engine time within a few milliseconds is far above 100 %, so the capped figure is
  // exact however fast the test runs.
  sys.refresh_all();
  s = kv::collector::build_snapshot(sys);
  ASSERT_EQ(s.gpus.size(), 1u);
  EXPECT_EQ(s.gpus[0].utilization_percent, 100.0f);
  for (const auto& p : s.processes) {
    ASSERT_TRUE(p.gpu_percent) << p.pid;
    EXPECT_EQ(*p.gpu_percent, p.pid == 100 ? 100.0f : 0.0f);
  }
}

TEST(SystemGpu, NoGpuMeansNoDeviceAndNoProcessFigure) {
  Machine m;
  kv::platform::SystemInfo sys((m.t.root() / "proc").string());
  sys.refresh_all();
  // With a second reading, a missing figure cannot be put down to a missing interval.
  sys.refresh_all();
  const auto s = kv::collector::build_snapshot(sys);
  EXPECT_TRUE(s.gpus.empty());
  ASSERT_EQ(s.processes.size(), 2u);
  // Empty here, whereas on a machine with a card a process that leaves it alone reads 0.
  for (const auto& p : s.processes) EXPECT_FALSE(p.gpu_percent) << p.pid;
  const auto j = kv::collector::to_json_value<kv::json::Record>(s);
  EXPECT_TRUE(j["gpus"].is_array() && j["gpus"].empty());
  EXPECT_TRUE(j["processes"][0]["gpu_percent"].is_null());
}

namespace {

class FakeSysfs {
 public:
  // Only the path is chosen here; the first write creates the folders.
  FakeSysfs() : root_(fs::temp_directory_path() / ("kv-sysfs-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {}
  ~FakeSysfs() { fs::remove_all(root_); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  void card(const std::string& name, const std::string& driver, const std::string& slot, const std::string& pci_id) {
    write("sys/class/drm/" + name + "/device/uevent", "DRIVER=" + driver + "\nPCI_ID=" + pci_id + "\nPCI_SLOT_NAME=" + slot + "\n");
  }
  std::string root() const { return root_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

}  // namespace

TEST(DrmCards, ReadsGpusFromSysfs) {
  FakeSysfs sys;
  sys.card("card1", "amdgpu", "0000:03:00.0", "1002:73FF");
  sys.write("sys/class/drm/card1/device/gpu_busy_percent", "37\n");
  // 3 * 2^20 * 1024 is 3 GiB in bytes, matching the 3ULL << 30 expected below.
  sys.write("sys/class/drm/card1/device/mem_info_vram_used", std::to_string(3 * kCardMiB * 1024) + "\n");
  sys.write("sys/class/drm/card1/device/mem_info_vram_total", std::to_string(8 * kCardMiB * 1024) + "\n");
  // hwmon gives thousandths of a degree, so 54000 reads as 54. The frequency below is in hertz, so
  // 2450000000 reads as 2450 MHz, while the i915 file is in MHz already.
  sys.write("sys/class/drm/card1/device/hwmon/hwmon4/temp1_input", "54000\n");
  sys.write("sys/class/drm/card1/device/hwmon/hwmon4/freq1_input", "2450000000\n");
  sys.write("sys/class/drm/card1-DP-1/status", "connected\n");  // a connector, not a card
  sys.card("card0", "i915", "0000:00:02.0", "8086:46A6");
  sys.write("sys/class/drm/card0/gt_act_freq_mhz", "350\n");
  sys.card("card2", "simpledrm", "", "");  // the firmware's framebuffer: nothing to tell
  sys.card("card3", "nvidia", "0000:01:00.0", "10DE:2684");  // told through NVML instead

  const auto cards = kv::platform::read_drm_cards(sys.root());
  // Four card folders and a connector give two results, with card0 first although it was written
  // after card1.
  ASSERT_EQ(cards.size(), 2u);
  const auto& intel = cards[0].sample;
  EXPECT_EQ(intel.device, "card0");
  EXPECT_EQ(intel.name, "Intel GPU 8086:46A6");
  EXPECT_EQ(cards[0].pdev, "0000:00:02.0");
  EXPECT_EQ(intel.utilization_percent, std::nullopt);  // its clients tell it
  EXPECT_EQ(intel.frequency_mhz, 350.0f);
  const auto& amd = cards[1].sample;
  EXPECT_EQ(amd.device, "card1");
  EXPECT_EQ(cards[1].driver, "amdgpu");
  EXPECT_EQ(amd.utilization_percent, 37.0f);
  EXPECT_EQ(amd.memory_used, 3ULL << 30);
  EXPECT_EQ(amd.memory_total, 8ULL << 30);
  EXPECT_EQ(amd.temperature_c, 54.0f);
  EXPECT_EQ(amd.frequency_mhz, 2450.0f);
}

TEST(DrmCards, NoDrmFolderIsNoGpu) {
  FakeSysfs sys;
  sys.write("sys/class/power_supply/AC/online", "1\n");
  EXPECT_TRUE(kv::platform::read_drm_cards(sys.root()).empty());
}

// A bare name is handed to the loader only where it can find it: a folder in the name, a set
// LD_LIBRARY_PATH, the loader's cache naming it (a NUL-ended entry, not a longer name's tail), or
// the file in a default folder.
TEST(Nvml, LoaderIsAskedOnlyWhereTheLibraryCanBeFound) {
  FakeTree t;
  const std::string cache = (t.root() / "ld.so.cache").string();
  const std::string cached = "libkv-cached.so.1";
  // The explicit length of 24, 20 characters and 4 NULs, is needed because a plain literal would
  // stop at the first NUL.
  std::string table = std::string("glibc-ld.so.cache1.1\0\0\0\0", 24) + "libkv-xlibkv-other.so.1" + '\0' + cached + '\0' +
                      "/usr/lib/" + cached + '\0';
  {
    std::ofstream(cache, std::ios::binary) << table;
  }
  t.write("lib/libkv-on-disk.so.1", "");
  // The first folder does not exist, so the search has to go on past it to reach lib.
  const std::vector<std::string> folders{(t.root() / "none").string(), (t.root() / "lib").string()};

  const char* was = std::getenv("LD_LIBRARY_PATH");
  const std::string saved = was ? was : "";
  ::unsetenv("LD_LIBRARY_PATH");
  struct Case {
    std::string name;
    bool found;
  } cases[] = {{cached, true},
               {"libkv-on-disk.so.1", true},
               {"/opt/anywhere/libkv-absent.so.1", true},
               {"libkv-absent.so.1", false},
               {"other.so.1", false},  // only the tail of a cached name
               {"libkv-cached.so", false}};
  // Runs with LD_LIBRARY_PATH unset, since a set one would turn the false cases true. The last
  // case is the start of a cached name, and fails because the entry does not end there.
  for (const auto& c : cases) EXPECT_EQ(kv::platform::loader_may_find(c.name, cache, folders), c.found) << c.name;
  EXPECT_FALSE(kv::platform::loader_may_find("libkv-absent.so.1", (t.root() / "no-cache").string(), folders));
  ::setenv("LD_LIBRARY_PATH", t.root().c_str(), 1);
  // The file is not in that folder either: the variable being set is enough for a yes.
  EXPECT_TRUE(kv::platform::loader_may_find("libkv-absent.so.1", cache, folders));
  if (was) ::setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
  else ::unsetenv("LD_LIBRARY_PATH");
}
