// Every store's reader, through the program's own load functions on a file in a private HOME.
// The first byte picks the store. Where a save function exists: what loads, saved, loaded and
// saved again, gives the same file.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "alerts/alerts.hpp"
#include "fuzz/fuzz.hpp"
#include "meeting_mode/meeting_mode.hpp"
#include "profiles/profiles.hpp"
#include "projects/projects.hpp"
#include "reports/reports.hpp"
#include "schedule/schedule.hpp"
#include "util/store.hpp"

namespace {

void put(const char* name, std::string_view text) {
  std::filesystem::create_directories(kv::store::data_dir());
  std::ofstream(kv::store::store_path(name), std::ios::binary | std::ios::trunc) << text;
}

std::string get(const char* name) {
  std::ifstream in(kv::store::store_path(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class Load, class Save>
void round_trip(const char* name, std::string_view in, Load load, Save save) {
  put(name, in);
  const auto first = load();
  if (!save(first)) return;  // e.g. the folder vanished: nothing to compare
  const std::string saved = get(name);
  const auto second = load();
  KV_FUZZ_CHECK(save(second));
  KV_FUZZ_CHECK(get(name) == saved);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char home[] = "/tmp/kv-fuzz-store-XXXXXX";
  if (mkdtemp(home)) setenv("HOME", home, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto in = kv::fuzz::text(data + 1, size - 1);
  using namespace kv;
  switch (data[0] % 7) {
    case 0: round_trip("alerts.json", in, alerts::load_alert_config, alerts::save_alert_config); break;
    case 1: round_trip("meeting_mode_state.json", in, meeting_mode::load_state, meeting_mode::save_state); break;
    case 2: round_trip("schedule.json", in, schedule::load_schedule_config, schedule::save_schedule_config); break;
    case 3: put("meeting_mode.json", in); (void)meeting_mode::load_config(); break;
    case 4: put("profiles.json", in); (void)profiles::load_profiles(); break;
    case 5: put("reports.json", in); (void)reports::load_reports(); break;
    case 6:
      round_trip(
          "project_idle.json", in, [] { return projects::load_idle_record().value_or(projects::IdleRecord{}); },
          [](const projects::IdleRecord& r) { return projects::save_idle_record(r).ok(); });
      break;
  }
  return 0;
}
