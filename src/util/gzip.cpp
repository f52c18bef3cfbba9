#include "util/gzip.hpp"

// Every build has zlib (CMake requires it; macOS ships it); only the macOS syntax check's header
// set lacks zlib.h, and there the replies are simply sent plain.
#if __has_include(<zlib.h>)
#include <zlib.h>
#define KV_HAVE_ZLIB 1
#endif

namespace kv::gzip {

std::optional<Run> deflate_run(std::string_view text, bool last) {
#ifndef KV_HAVE_ZLIB
  (void)text, (void)last;
  return std::nullopt;
#else
  z_stream zs{};
  // -15: a bare deflate stream, the member's header and trailer are join_runs'. Level 6 gives
  // about a tenth of a snapshot or a history reply.
  if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  Run run;
  // The bound covers a finished stream; a sync flush adds an empty stored block (5 bytes).
  run.deflated.assign(deflateBound(&zs, static_cast<uLong>(text.size())) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(run.deflated.data());
  zs.avail_out = static_cast<uInt>(run.deflated.size());
  const int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool whole = last ? rc == Z_STREAM_END : rc == Z_OK && zs.avail_in == 0 && zs.avail_out > 0;
  run.deflated.resize(zs.total_out);
  deflateEnd(&zs);
  if (!whole) return std::nullopt;
  // Kept as long as the reply is current: the bound's room is several times the output.
  run.deflated.shrink_to_fit();
  run.crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  run.size = text.size();
  return run;
#endif
}

std::string join_runs(std::span<const Run> runs) {
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);  // deflate, no name or time, made on Unix
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::size_t room = out.size() + 8;
  for (const Run& r : runs) room += r.deflated.size();
  out.reserve(room);
  for (const Run& r : runs) {
    out += r.deflated;
#ifdef KV_HAVE_ZLIB
    crc = static_cast<std::uint32_t>(crc32_combine(crc, r.crc, static_cast<z_off_t>(r.size)));
#endif
    size += r.size;
  }
  // The trailer: the checksum and the text's size modulo 2^32, little-endian.
  for (const std::uint32_t v : {crc, static_cast<std::uint32_t>(size)})
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

std::optional<std::string> compress(std::string_view plain) {
  auto run = deflate_run(plain, true);
  if (!run) return std::nullopt;
  return join_runs(std::span<const Run>(&*run, 1));
}

}  // namespace kv::gzip
