/*
 * Gathers GPU figures from sysfs attributes of DRM cards, from the fdinfo of processes' DRM
 * descriptors, and from NVML functions resolved at run time. read_drm_cards and read_nvml build
 * lists of samples, and a figure that cannot be read or fails its range check is not filled in.
 * DrmUsage::refresh compares each client's counters with those of the previous pass, so it must be
 * called repeatedly on one object; between passes it keeps each process's descriptors and each
 * client's last reading. read_nvml keeps its loaded libraries in a process-wide table, with the
 * newest process sample seen on each device.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/folder.hpp"
#include "platform/linux/dir_entries.hpp"
#include "platform/linux/gpu.hpp"
#include "util/text.hpp"

namespace kv::platform {
namespace fs = std::filesystem;
namespace {

// The number must fill the whole trimmed text: "73" passes, while "0-DP-1", an empty string or a
// value outside T's range gives nothing.
template <class T>
std::optional<T> sysfs_whole(std::string_view s) {
  s = text::trim(s);
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The whole of a small /proc file relative to dirfd; false when it cannot be read.
bool read_small(int dirfd, const char* rel, std::string& out) {
  const int fd = ::openat(dirfd, rel, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Resizing the caller's string lets repeated reads reuse its allocation. The final resize cuts
  // it back to the bytes received.
  out.resize(4096);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= 65536) break;  // a DRM client's lines fit in far less
      out.resize(out.size() * 2);
    }
    // One read may return only part of the text, so reading goes on until it returns 0. An
    // interrupted call is retried; another error ends the loop and keeps what has already arrived.
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(fd);
  out.resize(got);
  return got > 0;
}

}  // namespace

bool drm_usage_from_clients(std::string_view driver) { return driver == "i915" || driver == "xe"; }

namespace {

// Signed, so that a negative value parses and is then turned down by the caller's own range check.
std::optional<std::int64_t> sysfs_number(const fs::path& file) {
  const auto text = read_file_head(file, 64);
  return text ? sysfs_whole<std::int64_t>(*text) : std::nullopt;
}

// Takes the part before the colon, so "1002:73BF" is matched as "1002". Lower-casing matters for
// "10DE", whose letters may come in capitals. The views returned are of literals and stay valid.
std::string_view vendor_word(std::string_view pci_id) {
  const auto vendor = text::to_lower_ascii(pci_id.substr(0, pci_id.find(':')));
  if (vendor == "1002") return "AMD";
  if (vendor == "8086") return "Intel";
  if (vendor == "10de") return "NVIDIA";
  return "GPU";
}

// The first hwmon folder of a device, where amdgpu keeps its temperature and clock.
std::optional<fs::path> hwmon_of(const fs::path& device) {
  // The number after "hwmon" is handed out by the kernel and can change between boots, so only the
  // prefix is matched.
  for (const auto& e : read_folder(device / "hwmon"))
    if (e.name.starts_with("hwmon")) return e.path;
  return std::nullopt;
}

}  // namespace

std::vector<DrmCard> read_drm_cards(const std::string& sysfs_root) {
  std::vector<DrmCard> out;
  for (const auto& e : read_folder(fs::path(sysfs_root) / "sys/class/drm")) {
    // card0-DP-1 and the like are the card's connectors, renderD128 its render node.
    if (!e.name.starts_with("card") || !sysfs_whole<unsigned>(std::string_view(e.name).substr(4))) continue;
    // This link leads to the PCI device's folder, which holds uevent and the hwmon folder. The
    // gt_act_freq_mhz file read below sits in the card's own folder instead.
    const fs::path device = e.path / "device";
    DrmCard card;
    std::string pci_id;
    if (const auto uevent = read_file_head(device / "uevent", 4096))
      for (auto line : text::lines(*uevent)) {
        // The keys may come in any order, and each substr offset is the length of its prefix. A
        // key that is absent leaves its string empty.
        if (line.starts_with("DRIVER=")) card.driver = text::sanitize_utf8(line.substr(7));
        else if (line.starts_with("PCI_SLOT_NAME=")) card.pdev = text::sanitize_utf8(line.substr(14));
        else if (line.starts_with("PCI_ID=")) pci_id = text::sanitize_utf8(line.substr(7));
      }
    if (card.driver == "nvidia") continue;
    GpuSample& g = card.sample;
    g.device = e.name;
    if (const auto busy = sysfs_number(device / "gpu_busy_percent"); busy && *busy >= 0 && *busy <= 100)
      g.utilization_percent = static_cast<float>(*busy);
    if (const auto used = sysfs_number(device / "mem_info_vram_used"); used && *used >= 0) g.memory_used = static_cast<std::uint64_t>(*used);
    if (const auto total = sysfs_number(device / "mem_info_vram_total"); total && *total > 0)
      g.memory_total = static_cast<std::uint64_t>(*total);
    // Read before hwmon, because the hwmon clock below is taken only when this one gave no
    // frequency.
    if (const auto mhz = sysfs_number(e.path / "gt_act_freq_mhz"); mhz && *mhz >= 0 && *mhz < 10'000)
      g.frequency_mhz = static_cast<float>(*mhz);
    if (const auto mon = hwmon_of(device)) {
      // hwmon counts in thousandths of a degree and in hertz: 54000 becomes 54 °C, and 2100000000
      // becomes 2100 MHz.
      if (const auto t = sysfs_number(*mon / "temp1_input"); t && *t > 0 && *t < 150'000)
        g.temperature_c = static_cast<float>(static_cast<double>(*t) / 1000.0);
      if (const auto hz = sysfs_number(*mon / "freq1_input"); hz && *hz > 0 && !g.frequency_mhz)
        g.frequency_mhz = static_cast<float>(static_cast<double>(*hz) / 1e6);
    }
    // A card without figures is still kept when its driver reports use per client, since DrmUsage
    // can supply the figure later.
    const bool any = g.utilization_percent || g.memory_used || g.memory_total || g.frequency_mhz || g.temperature_c;
    if (!any && !drm_usage_from_clients(card.driver)) continue;  // a virtual display, nothing to tell
    if (auto product = read_file_head(device / "product_name", 256); product && !text::trim(*product).empty())
      g.name = text::sanitize_utf8(text::trim(*product));
    else
      g.name = std::string(vendor_word(pci_id)) + " GPU" + (pci_id.empty() ? std::string() : " " + pci_id);
    out.push_back(std::move(card));
  }
  return out;
}

// Rebuilds the process's list of DRM descriptors. The time is noted before the folder is opened,
// so a failed attempt also counts towards the rescan interval. Once refused is set, refresh does
// not scan that process again while its entry lasts.
void DrmUsage::scan(std::uint32_t pid, Process& p, double now_s) {
  p.fds.clear();
  p.scanned_at = now_s;
  char rel[32];
  std::snprintf(rel, sizeof rel, "%u/fd", pid);
  const int dfd = ::openat(proc_fd_, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    p.refused = errno == EACCES || errno == EPERM;
    return;
  }
  char target[64];
  for_each_entry(dfd, [&](const char* name) {
    // readlinkat adds no terminator, so the test relies on the length n. A target cut at 63 bytes
    // still shows the nine-byte prefix.
    const ssize_t n = ::readlinkat(dfd, name, target, sizeof target - 1);
    if (n > 9 && std::memcmp(target, "/dev/dri/", 9) == 0) {
      int fd = 0;
      for (const char* c = name; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
      p.fds.push_back(fd);
    }
    return true;
  });
  ::close(dfd);
}

// gpu_percent ends in one of three ways: untouched when the folder is refused or nothing could be
// compared yet, 0 when the process holds no DRM file, otherwise the sum of its busiest engine on
// each device.
std::map<std::string, float> DrmUsage::refresh(std::vector<ProcessSample>& procs, const std::unordered_set<std::uint32_t>& fresh,
                                              double now_s) {
  // The generation stamps the clients read in this pass. It tells a client already counted from a
  // new one, and at the end shows which readings are stale.
  ++generation_;
  ++refreshes_;
  refused_ = 0;
  std::map<std::pair<std::string, std::string>, double> device_engines;  // (pdev, engine) -> percent
  std::unordered_set<std::uint32_t> live;
  live.reserve(procs.size());
  for (auto& s : procs) {
    live.insert(s.pid);
    // Must come before try_emplace: with the old entry gone, the insertion succeeds and forces a
    // scan, so the new process does not inherit the old one's descriptors or refusal.
    if (fresh.count(s.pid)) procs_.erase(s.pid);  // the pid names a new process
    auto [it, first] = procs_.try_emplace(s.pid);
    Process& p = it->second;
    // A process that used no CPU time cannot have opened a device since the last look, so only
    // active ones are walked again.
    if (first || (!p.refused && p.fds.empty() && s.cpu_percent > 0 && now_s - p.scanned_at >= kRescanS)) scan(s.pid, p, now_s);
    if (p.refused) {  // unknown: another user's files
      ++refused_;
      continue;
    }
    if (p.fds.empty()) {
      s.gpu_percent = 0.0f;
      continue;
    }
    std::map<std::pair<std::string, std::string>, double> mine;
    bool measured = false;
    for (auto fd = p.fds.begin(); fd != p.fds.end();) {
      char rel[48];
      std::snprintf(rel, sizeof rel, "%u/fdinfo/%d", s.pid, *fd);
      auto client = read_small(proc_fd_, rel, buf_) ? parse_drm_fdinfo(buf_) : std::nullopt;
      if (!client) {  // closed, or the number now holds another file
        fd = p.fds.erase(fd);
        continue;
      }
      ++fd;
      // The PCI slot is part of the key because equal client ids on two cards are different
      // clients. A client shared by several processes is credited to the first one in procs; the
      // others skip it.
      auto [r, inserted] = prev_.try_emplace(ClientKey{client->pdev, client->client_id});
      // One client reached through several descriptors (dup, fork) counts once.
      if (!inserted && r->second.generation == generation_) continue;
      // The later time check keeps the interval positive, since the percentages are worked out
      // over it.
      if (!inserted && now_s > r->second.at) {
        for (const auto& [engine, pct] : drm_engine_percents(r->second.client, *client, now_s - r->second.at))
          mine[{client->pdev, engine}] += pct;
        measured = true;
      }
      // Stored last, because the move empties the client whose slot and counters are used above. A
      // first reading is stored too and becomes the base for the next pass.
      r->second = Reading{std::move(*client), now_s, generation_};
    }
    if (p.fds.empty()) {
      p.scanned_at = now_s - kRescanS;  // it closed them: look again at its next run
      s.gpu_percent = 0.0f;
      continue;
    }
    if (!measured) continue;  // a first reading
    // Engines of one device run side by side, so the busiest stands for the device instead of
    // their sum. With render at 60 and video at 30 on one card and 20 on a second, the process
    // gets 60 + 20 = 80. Several devices can bring the total above 100.
    std::map<std::string, double> busiest;  // per device
    for (const auto& [key, pct] : mine) {
      busiest[key.first] = std::max(busiest[key.first], pct);
      device_engines[key] += pct;
    }
    double total = 0;
    for (const auto& [dev, pct] : busiest) total += pct;
    s.gpu_percent = static_cast<float>(total);
  }
  // Forgets processes missing from procs and clients not read in this pass. A client that turns up
  // again later starts with a first reading.
  for (auto it = procs_.begin(); it != procs_.end();) it = live.count(it->first) ? std::next(it) : procs_.erase(it);
  for (auto it = prev_.begin(); it != prev_.end();) it = it->second.generation == generation_ ? std::next(it) : prev_.erase(it);
  std::map<std::string, float> out;
  // Each engine's sum over all clients is capped at 100 before the maximum is taken: render at 70
  // + 50 counts as 100, and copy at 10 does not raise it.
  for (const auto& [key, pct] : device_engines) {
    float& v = out[key.first];
    v = std::max(v, static_cast<float>(std::min(100.0, pct)));
  }
  return out;
}

// ---- NVML ----------------------------------------------------------------------------------

namespace {

// The few types of the NVML interface the program uses, as its documentation gives them; the
// library is loaded at run time, so no header of it is needed to build.
using NvmlReturn = int;
using NvmlDevice = struct NvmlDeviceOpaque*;
constexpr NvmlReturn kNvmlSuccess = 0;
// The expected answer to the size query in read_process_samples, not a failure there.
constexpr NvmlReturn kNvmlInsufficientSize = 7;
constexpr int kNvmlTemperatureGpu = 0;
constexpr int kNvmlClockGraphics = 0;
// The library fills this and the structs below through pointers, so field order and types must
// match its binary layout.
struct NvmlUtilization {
  unsigned int gpu, memory;
};
struct NvmlMemory {
  unsigned long long total, free, used;
};
struct NvmlProcessSample {
  unsigned int pid;
  unsigned long long time_stamp;  // microseconds since the epoch
  unsigned int sm_util, mem_util, enc_util, dec_util;
};

// Only init, device_count and device_handle are certain to be set once load_nvml succeeds; the
// other pointers may be null and are tested before use. read_nvml holds mu for a whole reading.
struct Nvml {
  NvmlReturn (*init)();
  NvmlReturn (*device_count)(unsigned int*);
  NvmlReturn (*device_handle)(unsigned int, NvmlDevice*);
  NvmlReturn (*device_name)(NvmlDevice, char*, unsigned int);
  NvmlReturn (*utilization)(NvmlDevice, NvmlUtilization*);
  NvmlReturn (*memory)(NvmlDevice, NvmlMemory*);
  NvmlReturn (*temperature)(NvmlDevice, int, unsigned int*);
  NvmlReturn (*clock)(NvmlDevice, int, unsigned int*);
  NvmlReturn (*process_utilization)(NvmlDevice, NvmlProcessSample*, unsigned int*, unsigned long long);
  std::mutex mu;  // NVML is thread-safe, but the last-seen stamps are ours
  std::map<unsigned int, unsigned long long> last_seen;  // device index -> newest sample read
};

// F is deduced from the member, so the cast takes the signature declared there. A missing symbol
// leaves a null pointer.
template <class F>
void nvml_symbol(void* handle, const char* symbol, F& out) {
  out = reinterpret_cast<F>(::dlsym(handle, symbol));
}

// The loader's own default folders: where the C library was found (the multiarch folder on
// Debian, lib64 elsewhere), its /usr twin, and the plain ones.
const std::vector<std::string>& loader_folders() {
  static const std::vector<std::string> folders = [] {
    std::vector<std::string> out;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&::getpid), &info) && info.dli_fname) {
      const std::string libc_dir = fs::path(info.dli_fname).parent_path().string();
      if (!libc_dir.empty() && libc_dir.front() == '/') {
        out.push_back(libc_dir);
        // substr(4) drops "/usr" but keeps the next slash: "/usr/lib64" pairs with "/lib64", and
        // "/lib/x86_64-linux-gnu" with "/usr/lib/x86_64-linux-gnu".
        out.push_back(libc_dir.rfind("/usr/", 0) == 0 ? libc_dir.substr(4) : "/usr" + libc_dir);
      }
    }
    for (const char* d : {"/lib64", "/usr/lib64", "/lib", "/usr/lib"})
      if (std::find(out.begin(), out.end(), d) == out.end()) out.emplace_back(d);
    return out;
  }();
  return folders;
}

Nvml* load_nvml(const char* file_name) {
  if (!loader_may_find(file_name, "/etc/ld.so.cache", loader_folders())) return nullptr;
  // RTLD_NOW makes an unresolved function fail here instead of at a later call; RTLD_LOCAL keeps
  // the library's symbols from serving other libraries' lookups.
  void* handle = ::dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  auto lib = std::make_unique<Nvml>();
  nvml_symbol(handle, "nvmlInit_v2", lib->init);
  nvml_symbol(handle, "nvmlDeviceGetCount_v2", lib->device_count);
  nvml_symbol(handle, "nvmlDeviceGetHandleByIndex_v2", lib->device_handle);
  nvml_symbol(handle, "nvmlDeviceGetName", lib->device_name);
  nvml_symbol(handle, "nvmlDeviceGetUtilizationRates", lib->utilization);
  nvml_symbol(handle, "nvmlDeviceGetMemoryInfo", lib->memory);
  nvml_symbol(handle, "nvmlDeviceGetTemperature", lib->temperature);
  nvml_symbol(handle, "nvmlDeviceGetClockInfo", lib->clock);
  nvml_symbol(handle, "nvmlDeviceGetProcessUtilization", lib->process_utilization);
  // The null tests come first, so init runs only when all three required functions exist. Closing
  // the handle is possible here because the table of pointers has not been handed out.
  if (!lib->init || !lib->device_count || !lib->device_handle || lib->init() != kNvmlSuccess) {
    ::dlclose(handle);
    return nullptr;
  }
  return lib.release();  // kept, like the library, for the life of the process
}

// Each device's processes since the previous call: the newest sample of each pid.
void read_process_samples(Nvml& lib, unsigned int index, NvmlDevice dev, std::map<std::uint32_t, float>& out) {
  // A reference into the map, created as 0 on a device's first reading, so that reading asks for
  // everything the library still holds.
  unsigned long long& since = lib.last_seen[index];
  unsigned int count = 0;
  if (lib.process_utilization(dev, nullptr, &count, since) != kNvmlInsufficientSize || count == 0) return;
  // At most 4096 samples are taken. count is then set to the buffer's real length, since the
  // library takes it as the room available and writes back the number filled.
  std::vector<NvmlProcessSample> samples(std::min(count, 4096u));
  count = static_cast<unsigned int>(samples.size());
  if (lib.process_utilization(dev, samples.data(), &count, since) != kNvmlSuccess) return;
  samples.resize(std::min<std::size_t>(count, samples.size()));
  // Holds pointers into samples, which must not be resized from here on.
  std::map<std::uint32_t, const NvmlProcessSample*> newest;
  for (const auto& s : samples) {
    auto& n = newest[s.pid];
    if (!n || s.time_stamp > n->time_stamp) n = &s;
    // Moves past samples that the filter below drops as well. If either library call failed, the
    // stamp stays put and the next reading asks for the same span again.
    since = std::max(since, s.time_stamp);
  }
  // Adds to out, which is shared by all devices: 40 on one and 25 on another give that pid 65.
  for (const auto& [pid, s] : newest)
    if (pid > 0 && s->sm_util <= 100) out[pid] += static_cast<float>(s->sm_util);
}

}  // namespace

bool loader_may_find(const std::string& file_name, const std::string& cache_file, const std::vector<std::string>& folders) {
  if (file_name.find('/') != std::string::npos) return true;
  if (const char* p = std::getenv("LD_LIBRARY_PATH"); p && *p) return true;
  // The cache holds its names as NUL-ended strings; a name found there is looked up by the loader
  // at once (an entry for another architecture only costs the search it would have made anyway).
  if (const int fd = ::open(cache_file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    std::string cache;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) cache.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // The NUL is part of the needle, so "libx.so.1" does not match "libx.so.10". The byte before a
    // match must be a NUL or a slash, which rules out the tail of a longer name.
    const std::string needle = file_name + '\0';
    for (std::size_t at = cache.find(needle); at != std::string::npos; at = cache.find(needle, at + 1))
      if (at == 0 || cache[at - 1] == '\0' || cache[at - 1] == '/') return true;
  }
  for (const auto& dir : folders)
    if (::access((dir + "/" + file_name).c_str(), F_OK) == 0) return true;
  return false;
}

std::optional<NvmlReading> read_nvml(const char* file_name) {
  static std::mutex mu;
  // Never destroyed: the libraries stay loaded for the life of the process, and a sampler thread
  // may still read through them while the program exits.
  static auto& loaded = *new std::map<std::string, Nvml*>();
  Nvml* lib = nullptr;
  {
    std::lock_guard lock(mu);
    // The load happens under the table's lock, so callers arriving together load a library once. A
    // failed load stays in the table as null and is not tried again.
    auto [it, fresh] = loaded.try_emplace(file_name, nullptr);
    if (fresh) it->second = load_nvml(file_name);
    lib = it->second;
  }
  if (!lib) return std::nullopt;
  std::lock_guard lock(lib->mu);
  unsigned int count = 0;
  if (lib->device_count(&count) != kNvmlSuccess || count == 0) return std::nullopt;
  NvmlReading r;
  // At most 64 devices are read. The name carries NVML's own index, so a device whose handle fails
  // leaves a gap, such as nvidia0 followed by nvidia2.
  for (unsigned int i = 0; i < std::min(count, 64u); ++i) {
    NvmlDevice dev = nullptr;
    if (lib->device_handle(i, &dev) != kNvmlSuccess) continue;
    GpuSample g;
    g.device = "nvidia" + std::to_string(i);
    char name[96] = {};
    g.name = lib->device_name && lib->device_name(dev, name, sizeof name) == kNvmlSuccess
                 ? text::sanitize_utf8(std::string_view(name, strnlen(name, sizeof name)))
                 : "NVIDIA GPU";
    if (NvmlUtilization u{}; lib->utilization && lib->utilization(dev, &u) == kNvmlSuccess && u.gpu <= 100)
      g.utilization_percent = static_cast<float>(u.gpu);
    if (NvmlMemory m{}; lib->memory && lib->memory(dev, &m) == kNvmlSuccess) {
      g.memory_used = m.used;
      g.memory_total = m.total;
    }
    // NVML gives whole degrees, so the limit is 150 here, where the hwmon value is held against
    // 150000.
    if (unsigned int t = 0; lib->temperature && lib->temperature(dev, kNvmlTemperatureGpu, &t) == kNvmlSuccess && t > 0 && t < 150)
      g.temperature_c = static_cast<float>(t);
    if (unsigned int mhz = 0; lib->clock && lib->clock(dev, kNvmlClockGraphics, &mhz) == kNvmlSuccess && mhz > 0)
      g.frequency_mhz = static_cast<float>(mhz);
    if (lib->process_utilization) read_process_samples(*lib, i, dev, r.process_percent);
    r.devices.push_back(std::move(g));
  }
  if (r.devices.empty()) return std::nullopt;
  return r;
}

}  // namespace kv::platform
