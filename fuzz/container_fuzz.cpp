// The container readers of outside text: a process's cgroup lines, its group's counter files and
// the engine's replies (whatever answers on the socket).
#include "containers/containers.hpp"
#include "fuzz/fuzz.hpp"
#include "platform/cgroup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = kv::fuzz::text(data, size);
  if (const auto g = kv::platform::parse_container_cgroup(in)) {
    KV_FUZZ_CHECK(g->id.size() == 64);
    KV_FUZZ_CHECK(g->unified.empty() || g->unified.find(g->id) != std::string::npos);
  }
  (void)kv::platform::parse_io_stat(in);
  (void)kv::platform::parse_blkio_bytes(in);
  (void)kv::platform::parse_cpu_stat_usage_ns(in);
  if (const auto limit = kv::platform::parse_memory_limit(in)) KV_FUZZ_CHECK(*limit < (1ULL << 62));
  if (const auto list = kv::containers::parse_container_list(in))
    for (const auto& c : *list) KV_FUZZ_CHECK(!c.id.empty() && !c.name.empty() && !c.state.empty());
  if (const auto s = kv::containers::parse_container_stats(in))
    KV_FUZZ_CHECK(!s->memory_limit_bytes || (*s->memory_limit_bytes > 0 && *s->memory_limit_bytes < (1ULL << 62)));
  (void)kv::containers::parse_started_at(in);
  return 0;
}
