#pragma once
// Test support: a gzip member inflated as a client would, its checksum and size checked by zlib.
#if __has_include(<zlib.h>)  // not in the macOS syntax check's header set
#include <zlib.h>
#endif

#include <string>
#include <string_view>

namespace kv::test {

inline std::string gunzip(std::string_view z) {
#if !__has_include(<zlib.h>)
  return std::string(z);
#else
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<no zlib>";
  std::string out;
  char buf[1 << 16];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  zs.avail_in = static_cast<uInt>(z.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole ? out : "<not a whole gzip member>";
#endif
}

}  // namespace kv::test
