#include "util/gzip.hpp"

// Every build has zlib (CMake requires it; macOS ships it); only the macOS syntax check's header
// set lacks zlib.h, and there the replies are simply sent plain.
#if __has_include(<zlib.h>)
#include <zlib.h>
#define KV_HAVE_ZLIB 1
#endif

namespace kv::gzip {

std::optional<std::string> compress(std::string_view plain) {
#ifndef KV_HAVE_ZLIB
  (void)plain;
  return std::nullopt;
#else
  z_stream zs{};
  // 15 + 16: a gzip header and trailer; level 6 gives about a tenth of a snapshot in a few ms.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&zs, static_cast<uLong>(plain.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  // Kept as long as the reply is current: the bound's room is several times the member.
  out.shrink_to_fit();
  return out;
#endif
}

}  // namespace kv::gzip
