#pragma once
// A stdio stream whose bytes go to a function of the program's: the standard streams are
// replaced by such streams to drop colour on the way out.
#include <cstddef>
#include <cstdio>

namespace kv::platform {

// `write` takes the bytes and returns how many it took, or -1 with errno set. nullptr when the
// system cannot make such a stream.
using StreamWrite = long (*)(void* cookie, const char* data, std::size_t size);
std::FILE* open_output_stream(void* cookie, StreamWrite write);

}  // namespace kv::platform
