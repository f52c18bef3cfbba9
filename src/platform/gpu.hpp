#pragma once
// The GPU: machine figures per device and, on Linux, per process. The parsers here are portable
// and tested everywhere; the readers that call the OS live in the per-OS folders (Linux's DRM and
// NVML readers: platform/linux/gpu.hpp).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sysinfo.hpp"

namespace kv::platform {

// ---- macOS: the accelerator registry -------------------------------------------------------

// One accelerator's registry properties: the numbers of its "PerformanceStatistics" dictionary and
// its model. IOKit fills it in process on a Mac; `ioreg -r -d 1 -c IOAccelerator` prints the same.
struct AcceleratorEntry {
  std::string class_name;  // "AGXAcceleratorG13X", "AMDRadeonX6000_AMDNavi14GraphicsAccelerator"
  std::string model;       // "model", or the parent's name; empty when neither is known
  std::map<std::string, double, std::less<>> statistics;
};

// Every accelerator in ioreg's text, in the order printed.
std::vector<AcceleratorEntry> parse_ioreg_accelerators(std::string_view output);
// One device from one accelerator (label "gpu<index>"); none when it reports no statistics at all
// (a display-only device).
std::optional<GpuSample> gpu_from_accelerator(const AcceleratorEntry& entry, std::size_t index);
// The devices of a list of accelerators, labelled in order.
std::vector<GpuSample> gpus_from_accelerators(const std::vector<AcceleratorEntry>& entries);
// macOS: the accelerators read in process through IOKit (no child process per sample).
std::vector<GpuSample> read_accelerators();
// The macOS paths on another system (the test switch): ioreg's text, run off the caller's path
// like the other tools; empty before its first answer.
std::vector<GpuSample> tool_gpus();

// ---- Linux: DRM client usage in /proc/<pid>/fdinfo/<fd> --------------------------------------

struct DrmEngine {
  std::string name;                      // "render", "gfx", "video", "rcs" ...
  std::optional<std::uint64_t> busy_ns;  // drm-engine-<name>
  std::optional<std::uint64_t> cycles, total_cycles;  // drm-cycles-<name>, drm-total-cycles-<name> (xe)
  std::uint32_t capacity = 1;            // drm-engine-capacity-<name>: engines of that class
};

struct DrmClient {
  std::string driver;  // drm-driver
  std::string pdev;    // drm-pdev ("0000:00:02.0"); empty when the driver does not say
  std::uint64_t client_id = 0;
  std::vector<DrmEngine> engines;
  std::optional<std::uint64_t> memory_bytes;  // resident memory over all regions
};

// One fdinfo file; none unless it is a DRM file with a driver and a client id.
std::optional<DrmClient> parse_drm_fdinfo(std::string_view text);

// Busy percent of each engine between two readings of one client, `seconds` apart, by engine name
// (an engine with more instances than one counts all of them as its 100 %). Counters that went
// back, or a reading without a counter the earlier one had, give that engine no figure.
std::map<std::string, double> drm_engine_percents(const DrmClient& before, const DrmClient& after, double seconds);

}  // namespace kv::platform
