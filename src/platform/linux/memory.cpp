#include "platform/memory.hpp"

#include <malloc.h>

namespace kv::platform {

void release_free_memory() {
  // glibc keeps freed blocks in each thread's arena, and after a large block is freed it raises
  // its threshold for using fresh mappings, so big replies come from the arenas and stay there.
  malloc_trim(0);
}

}  // namespace kv::platform
