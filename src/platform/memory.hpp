#pragma once
// Handing freed memory back to the system after large transient work.

namespace kv::platform {

// Returns free heap pages to the system where the allocator allows it; does nothing elsewhere.
void release_free_memory();

}  // namespace kv::platform
