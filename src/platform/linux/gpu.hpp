#pragma once
// The GPU on Linux: DRM cards in sysfs, per-process use from the DRM clients' fdinfo, and NVIDIA's
// devices through NVML loaded at run time. Only the Linux backend and its tests see them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/gpu.hpp"

namespace kv::platform {

// ---- Linux: DRM devices in sysfs ---------------------------------------------------------------

// A card of /sys/class/drm as read: its driver and PCI slot tie it to the clients of fdinfo.
struct DrmCard {
  GpuSample sample;
  std::string driver;  // "amdgpu", "i915", "xe", ...
  std::string pdev;    // PCI slot, as drm-pdev names it
};

// The cards under <sysfs_root>/sys/class/drm that are GPUs this program can say something of.
// Virtual display devices (no figure of their own and no usage counters) and NVIDIA's (read
// through NVML instead) are left out.
std::vector<DrmCard> read_drm_cards(const std::string& sysfs_root);
// Whether the driver reports engine time per client but no busy figure for the whole device, so
// that the device's use is the sum over its clients.
bool drm_usage_from_clients(std::string_view driver);

// Per-process use from DRM fdinfo. A process's fd folder is walked for links to /dev/dri/* when it
// is first seen, and again (at most every kRescanS) while it runs without one, since programs
// open the GPU after they start; from then on only its DRM files' fdinfo is read.
class DrmUsage {
 public:
  static constexpr double kRescanS = 30;
  // proc_fd: an open /proc (or a test's tree).
  explicit DrmUsage(int proc_fd) : proc_fd_(proc_fd) {}
  // Fills gpu_percent of procs, and returns each device's busiest engine over all clients, by
  // pdev. fresh: pids first seen in this refresh. now_s: a steady clock's seconds.
  std::map<std::string, float> refresh(std::vector<ProcessSample>& procs, const std::unordered_set<std::uint32_t>& fresh,
                                       double now_s);
  // Whether the last refresh measured every process (two readings, no folder refused), so that a
  // device none of them used was idle rather than used by someone unseen.
  bool complete() const { return refreshes_ >= 2 && refused_ == 0; }

 private:
  struct Process {
    std::vector<int> fds;  // its open DRM files
    double scanned_at = 0;
    bool refused = false;  // another user's folder
  };
  using ClientKey = std::pair<std::string, std::uint64_t>;  // (pdev, client id)
  struct Reading {
    DrmClient client;
    double at = 0;
    unsigned generation = 0;
  };
  void scan(std::uint32_t pid, Process& p, double now_s);

  int proc_fd_;
  unsigned generation_ = 0;
  unsigned refreshes_ = 0;
  std::size_t refused_ = 0;
  std::unordered_map<std::uint32_t, Process> procs_;
  std::map<ClientKey, Reading> prev_;
  std::string buf_;
};

// ---- Linux: NVIDIA through NVML --------------------------------------------------------------

struct NvmlReading {
  std::vector<GpuSample> devices;
  std::map<std::uint32_t, float> process_percent;  // pid -> SM use, summed over devices
};

// The NVML library of that file name, loaded and initialised on first use and kept for the life
// of the process. None when it is absent (no NVIDIA driver), lacks an entry point, or has no device.
// Each call reads the figures afresh; process figures cover the time since the previous call.
std::optional<NvmlReading> read_nvml(const char* file_name = "libnvidia-ml.so.1");

// Whether dlopen of that bare file name can find a library, asked cheaply: a name with a folder,
// a set LD_LIBRARY_PATH, the name in the loader's cache file, or the file in one of `folders`.
// Where none holds, the loader itself would try some twenty paths (its hardware-capability
// subfolders of each default folder) before failing, and every one-shot command would pay that.
bool loader_may_find(const std::string& file_name, const std::string& cache_file, const std::vector<std::string>& folders);

}  // namespace kv::platform
