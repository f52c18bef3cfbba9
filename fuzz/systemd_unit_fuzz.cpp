// systemd unit files and the active-unit list systemctl prints.
#include "fuzz/fuzz.hpp"
#include "startup/startup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = kv::fuzz::text(data, size);
  const auto unit = kv::startup::parse_unit_file(in);
  KV_FUZZ_CHECK(unit.description.size() <= size);
  // The program is optional, but one that is present must hold text, so callers can take presence
  // alone to mean there is something to run.
  if (unit.program) KV_FUZZ_CHECK(!unit.program->empty() && unit.program->size() <= size);
  for (const auto& name : kv::startup::parse_active_units(in)) KV_FUZZ_CHECK(!name.empty() && name.size() <= size);
  return 0;
}
