#pragma once
// A stdio stream whose bytes go to a function of the program's: the standard streams are
// replaced by such streams to drop colour on the way out.
#include <cstddef>
#include <cstdio>
#include <list>
#include <utility>

namespace kv::platform {

// `write` takes the bytes and returns how many it took, or -1 with errno set. nullptr when the
// system cannot make such a stream.
using StreamWrite = long (*)(void* cookie, const char* data, std::size_t size);
std::FILE* open_output_stream(void* cookie, StreamWrite write);

// Where the platform files keep each such stream's (cookie, write) pair; streams are made once,
// at start-up, before any other thread runs.
inline std::list<std::pair<void*, StreamWrite>>& kept_stream_cookies() {
  static auto* kept = new std::list<std::pair<void*, StreamWrite>>;  // never destroyed: the streams outlive exit handlers
  return *kept;
}

}  // namespace kv::platform
