#include "platform/memory.hpp"

#include <malloc/malloc.h>

namespace kv::platform {

// Asks every zone to give back what it can.
void release_free_memory() { malloc_zone_pressure_relief(nullptr, 0); }

}  // namespace kv::platform
