#pragma once
// Owners of the CoreFoundation and IOKit objects the macOS readers are handed: each releases its
// object when it goes out of scope.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

namespace kv::platform::macos {

struct CfRef {
  CFTypeRef ref = nullptr;
  explicit CfRef(CFTypeRef r) : ref(r) {}
  CfRef(const CfRef&) = delete;
  CfRef& operator=(const CfRef&) = delete;
  ~CfRef() {
    if (ref) CFRelease(ref);
  }
};

// A service or an iterator.
struct IoRef {
  io_object_t obj = 0;
  explicit IoRef(io_object_t o) : obj(o) {}
  IoRef(const IoRef&) = delete;
  IoRef& operator=(const IoRef&) = delete;
  ~IoRef() {
    if (obj) IOObjectRelease(obj);
  }
};

}  // namespace kv::platform::macos
