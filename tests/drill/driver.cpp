// Writes stores and day-file lines in an endless loop, through the program's own code, until it is
// killed. The crash drill kills it at random moments and then reads what it left.
//   kv_crash_driver where            prints the data folder and the history folder
//   kv_crash_driver store            saves the stores over and over (each a little different)
//   kv_crash_driver append           appends history lines, ts = 1, 2, 3, ...
#include <cstdio>
#include <cstring>
#include <string>

#include "alerts/alerts.hpp"
#include "history/history.hpp"
#include "meeting_mode/meeting_mode.hpp"
#include "schedule/schedule.hpp"
#include "util/store.hpp"

using namespace kv;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string mode = argv[1];
  if (mode == "where") {
    std::printf("%s\n%s\n", store::data_dir().c_str(), history::history_dir().c_str());
    return 0;
  }
  if (mode == "store") {
    for (unsigned i = 0;; ++i) {
      // Records of about a MiB, so that a kill often lands inside a write.
      meeting_mode::MeetingModeState state;
      state.enabled = i % 2 == 0;
      for (unsigned k = 0; k < 100000; ++k) state.paused_pids.push_back(i + k);
      if (!meeting_mode::save_state(state)) return 1;
      alerts::AlertConfig alerts;
      alerts.cooldown_minutes = i % 1000;
      for (unsigned k = 0; k < 50; ++k) {
        alerts::Webhook w;
        w.id = "drill-" + std::to_string(k);
        w.url = "http://127.0.0.1:9/" + std::to_string(i);
        alerts.webhooks.push_back(w);
      }
      if (!alerts::save_alert_config(alerts)) return 1;
      schedule::ScheduleConfig sched;
      if (!schedule::save_schedule_config(sched)) return 1;
    }
  }
  if (mode == "append") {
    const auto dir = history::history_dir();
    for (unsigned i = 1;; ++i) {
      history::AggPoint p;
      p.ts = i;
      p.cpu = 12.5f;
      p.mem_total = 1ULL << 34;
      p.mem_used = 1ULL << 33;
      p.mem = 50.0f;
      history::append_point(dir, p);
    }
  }
  return 2;
}
