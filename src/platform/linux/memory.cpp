#include "platform/memory.hpp"

#if defined(__APPLE__)
#include <malloc/malloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kv::platform {

void release_free_memory() {
#if defined(__APPLE__)
  // Asks every zone to give back what it can.
  malloc_zone_pressure_relief(nullptr, 0);
#elif defined(__GLIBC__)
  // glibc keeps freed blocks in each thread's arena, and after a large block is freed it raises
  // its threshold for using fresh mappings, so big replies come from the arenas and stay there.
  malloc_trim(0);
#endif
}

}  // namespace kv::platform
