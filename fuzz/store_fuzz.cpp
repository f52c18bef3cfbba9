// Every store's JSON reader. The first byte picks the store; what loads, saved and loaded again,
// is the same record (compared as the saved text).
#include <nlohmann/json.hpp>

#include "alerts/alerts.hpp"
#include "fuzz/fuzz.hpp"
#include "meeting_mode/meeting_mode.hpp"
#include "profiles/profiles.hpp"
#include "reports/reports.hpp"
#include "schedule/schedule.hpp"
#include "util/json.hpp"

namespace {

template <class T>
void round_trip(std::string_view in) {
  T first;
  try {
    first = nlohmann::json::parse(in).template get<T>();
  } catch (const std::exception&) {
    return;  // refused: the command falls back to the defaults
  }
  const std::string saved = kv::json::pretty(kv::json::Record(first));
  T second;
  try {
    second = nlohmann::json::parse(saved).template get<T>();
  } catch (const std::exception&) {
    kv::fuzz::broken("a saved store does not load again");
  }
  KV_FUZZ_CHECK(kv::json::pretty(kv::json::Record(second)) == saved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto in = kv::fuzz::text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: round_trip<kv::alerts::AlertConfig>(in); break;
    case 1: round_trip<kv::meeting_mode::MeetingModeConfig>(in); break;
    case 2: round_trip<kv::meeting_mode::MeetingModeState>(in); break;
    case 3: round_trip<kv::profiles::ProfilesConfig>(in); break;
    case 4: round_trip<std::vector<kv::reports::ComparisonReport>>(in); break;
    case 5: round_trip<kv::schedule::ScheduleConfig>(in); break;
  }
  return 0;
}
