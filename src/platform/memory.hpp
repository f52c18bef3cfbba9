#pragma once
// Handing freed memory back to the system after large transient work, and files read by mapping
// them instead of copying.
#include <cstddef>
#include <memory>

namespace kv::platform {

// A file's first `size` bytes mapped read-only, every page present where the system can do that
// in one call; unmapped when the last copy goes. Null when the file cannot be mapped. The file
// must not shrink while it is mapped (reading past its new end faults), so only files that
// nobody but their writer replaces, and only by renaming, are mapped.
struct MappedFile {
  const void* data = nullptr;
  std::size_t size = 0;
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();
};
std::shared_ptr<const MappedFile> map_file(int fd, std::size_t size);

// Returns free heap pages to the system where the allocator allows it; does nothing elsewhere.
void release_free_memory();

}  // namespace kv::platform
