// The machine's disk throughput from the block storage drivers' own counters, in process: each
// IOBlockStorageDriver keeps "Statistics" with the bytes read and written since it started.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <cstdint>
#include <optional>

#include "platform/disk_io.hpp"
#include "platform/macos/cf_refs.hpp"

namespace kv::platform {
namespace {
// A namespace of its own: a batched build joins this file with others that hold helpers of the
// same names.
namespace storage {

using macos::CfRef;
using macos::IoRef;

std::optional<std::uint64_t> number(CFDictionaryRef dict, CFStringRef key) {
  const void* v = CFDictionaryGetValue(dict, key);
  std::int64_t n = 0;
  if (!v || CFGetTypeID(v) != CFNumberGetTypeID() || !CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n) || n < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

// Bytes read and written over every block storage driver (each physical disk has one; APFS
// volumes and containers sit above them and are not counted again), in the 512-byte units the
// portable arithmetic shares with Linux's /proc/diskstats. None when no driver tells.
std::optional<DiskSectors> block_storage_totals() {
  io_iterator_t it_obj = 0;
  // MACH_PORT_NULL asks for the default main port on every release from macOS 11 on.
  if (IOServiceGetMatchingServices(MACH_PORT_NULL, IOServiceMatching("IOBlockStorageDriver"), &it_obj) != KERN_SUCCESS) return std::nullopt;
  IoRef it(it_obj);
  std::uint64_t read = 0, written = 0;
  bool any = false;
  while (io_object_t service_obj = IOIteratorNext(it.obj)) {
    IoRef service(service_obj);
    CfRef stats(IORegistryEntryCreateCFProperty(service.obj, CFSTR("Statistics"), kCFAllocatorDefault, 0));
    if (!stats.ref || CFGetTypeID(stats.ref) != CFDictionaryGetTypeID()) continue;
    const auto dict = static_cast<CFDictionaryRef>(stats.ref);
    const auto r = number(dict, CFSTR("Bytes (Read)"));
    const auto w = number(dict, CFSTR("Bytes (Write)"));
    if (!r || !w) continue;
    read += *r;
    written += *w;
    any = true;
  }
  if (!any) return std::nullopt;
  return DiskSectors{static_cast<double>(read) / 512.0, static_cast<double>(written) / 512.0};
}

}  // namespace storage
}  // namespace

using storage::block_storage_totals;

void note_disk_counters() { keep_disk_reading(block_storage_totals()); }

std::optional<DiskRates> read_disk_rates() { return kept_disk_rates(); }

}  // namespace kv::platform
