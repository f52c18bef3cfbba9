#include "platform/memory.hpp"

#include <sys/mman.h>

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

MappedFile::~MappedFile() {
  if (data) ::munmap(const_cast<void*>(data), size);
}

std::shared_ptr<const MappedFile> map_file(int fd, std::size_t size) {
  if (size == 0) return nullptr;
#if defined(MAP_POPULATE)
  constexpr int kFlags = MAP_PRIVATE | MAP_POPULATE;
#else
  constexpr int kFlags = MAP_PRIVATE;
#endif
  void* p = ::mmap(nullptr, size, PROT_READ, kFlags, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  auto m = std::make_shared<MappedFile>();
  m->data = p;
  m->size = size;
  return m;
}

}  // namespace kv::platform
