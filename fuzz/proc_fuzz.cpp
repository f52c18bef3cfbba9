// The /proc readers: a process's stat line, meminfo, the system stat, and the long-name rule.
#include "fuzz/fuzz.hpp"
#include "platform/proc_parse.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = kv::fuzz::text(data, size);
  if (auto st = kv::platform::parse_pid_stat(in))  // the name is a view into the line itself
    KV_FUZZ_CHECK(st->comm.data() >= in.data() && st->comm.data() + st->comm.size() <= in.data() + in.size());
  (void)kv::platform::parse_meminfo(in);
  (void)kv::platform::parse_proc_stat(in);
  const auto nul = in.find('\0');
  const auto comm = in.substr(0, nul == std::string_view::npos ? 15 : nul);
  const auto name = kv::platform::resolve_process_name(comm, nul == std::string_view::npos ? "" : in.substr(nul + 1));
  KV_FUZZ_CHECK(kv::text::is_valid_utf8(name));
  return 0;
}
