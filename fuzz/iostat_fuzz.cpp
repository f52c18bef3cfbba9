// iostat output (macOS) and /proc/diskstats (Linux) for the disk reading of the score.
#include "fuzz/fuzz.hpp"
#include "platform/disk_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = kv::fuzz::text(data, size);
  if (auto v = kv::platform::parse_iostat_mbps(in)) KV_FUZZ_CHECK(!(*v < 0));
  if (auto v = kv::platform::parse_diskstats_sectors(in, {"sda", "nvme0n1", "vda"})) KV_FUZZ_CHECK(!(*v < 0));
  return 0;
}
