/*
 * Lists the Mac's graphics accelerators from the IOKit registry. For each matching service,
 * read_accelerators gathers the class name, the numeric performance statistics and a model name,
 * then passes the whole list to gpus_from_accelerators to be turned into samples. Objects obtained
 * from IOKit and CoreFoundation sit in IoRef or CfRef, so early returns release them too.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <string>
#include <vector>

#include "platform/gpu.hpp"
#include "platform/macos/cf_refs.hpp"
#include "util/text.hpp"

namespace kv::platform {
namespace {

using macos::CfRef;
using macos::IoRef;

// Borrows v without releasing it. Null, other types and a string that does not fit the 256-byte
// buffer with its NUL all give an empty string, which callers take as no name.
std::string cf_text(CFTypeRef v) {
  if (!v) return {};
  if (CFGetTypeID(v) == CFStringGetTypeID()) {
    char buf[256];
    if (CFStringGetCString(static_cast<CFStringRef>(v), buf, sizeof buf, kCFStringEncodingUTF8)) return text::sanitize_utf8(buf);
    return {};
  }
  // PCI devices keep their model as bytes with a trailing NUL.
  if (CFGetTypeID(v) == CFDataGetTypeID()) {
    const auto* data = static_cast<CFDataRef>(v);
    std::string s(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), static_cast<std::size_t>(CFDataGetLength(data)));
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return text::sanitize_utf8(s);
  }
  return {};
}

// CFDictionaryApplyFunction calls this once per pair, with the entry's statistics map as context.
// Pairs other than text to number are skipped, and emplace keeps the first value if two keys end
// up as the same text.
void add_number(const void* key, const void* value, void* context) {
  auto& out = *static_cast<std::map<std::string, double, std::less<>>*>(context);
  if (!key || !value || CFGetTypeID(key) != CFStringGetTypeID() || CFGetTypeID(value) != CFNumberGetTypeID()) return;
  double v = 0;
  if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberDoubleType, &v)) return;
  const std::string name = cf_text(key);
  if (!name.empty()) out.emplace(name, v);
}

// The model, from the accelerator or else from the device it hangs on.
std::string model_of(io_registry_entry_t service) {
  CfRef own(IORegistryEntryCreateCFProperty(service, CFSTR("model"), kCFAllocatorDefault, 0));
  if (auto m = cf_text(own.ref); !m.empty()) return m;
  io_registry_entry_t parent_obj = 0;
  if (IORegistryEntryGetParentEntry(service, kIOServicePlane, &parent_obj) != KERN_SUCCESS) return {};
  IoRef parent(parent_obj);
  CfRef model(IORegistryEntryCreateCFProperty(parent.obj, CFSTR("model"), kCFAllocatorDefault, 0));
  if (auto m = cf_text(model.ref); !m.empty()) return m;
  // With no model on either entry, the parent's registry name is the last resort.
  io_name_t name = {};
  if (IORegistryEntryGetName(parent.obj, name) == KERN_SUCCESS) return text::sanitize_utf8(name);
  return {};
}

}  // namespace

std::vector<GpuSample> read_accelerators() {
  io_iterator_t it_obj = 0;
  // MACH_PORT_NULL asks for the default main port on every release from macOS 11 on.
  if (IOServiceGetMatchingServices(MACH_PORT_NULL, IOServiceMatching("IOAccelerator"), &it_obj) != KERN_SUCCESS) return {};
  IoRef it(it_obj);
  std::vector<AcceleratorEntry> entries;
  while (io_object_t service_obj = IOIteratorNext(it.obj)) {
    IoRef service(service_obj);
    AcceleratorEntry e;
    io_name_t cls = {};
    if (IOObjectGetClass(service.obj, cls) == KERN_SUCCESS) e.class_name = text::sanitize_utf8(cls);
    // Only the two properties used: an accelerator's whole property table is large, and this runs
    // every sample.
    CfRef stats(IORegistryEntryCreateCFProperty(service.obj, CFSTR("PerformanceStatistics"), kCFAllocatorDefault, 0));
    // The type is checked before the cast because a registry property can hold other types; an
    // accelerator without statistics is still passed on.
    if (stats.ref && CFGetTypeID(stats.ref) == CFDictionaryGetTypeID())
      CFDictionaryApplyFunction(static_cast<CFDictionaryRef>(stats.ref), add_number, &e.statistics);
    e.model = model_of(service.obj);
    entries.push_back(std::move(e));
  }
  return gpus_from_accelerators(entries);
}

}  // namespace kv::platform
