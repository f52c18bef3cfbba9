// Alerts sent by the server itself when the score stays low.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "alerts/alerts.hpp"
#include "util/store.hpp"

namespace kv::alerts {
namespace {

// Held while alerts.json is read, changed and replaced. The lock lives in a file of its own,
// since the store itself is replaced by rename and a lock on it would go with the old file.
class ConfigLock {
 public:
  ConfigLock() {
    std::error_code ec;
    std::filesystem::create_directories(store::data_dir(), ec);
    fd_ = ::open(store::store_path(".alerts.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~ConfigLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

Status update_alert_config(const std::function<Status(AlertConfig&)>& change) {
  ConfigLock lock;  // without it (no data directory) the save below reports the failure
  AlertConfig c = load_alert_config();
  if (auto st = change(c); !st) return st;
  return save_alert_config(c);
}

std::vector<const Webhook*> due_webhooks(const AlertConfig& c, const std::deque<float>& last, std::uint64_t now_s,
                                         std::chrono::milliseconds minute) {
  std::vector<const Webhook*> out;
  if (!c.enabled || last.size() < kMinutesBelow) return out;
  const auto cooling = [&](const std::optional<std::uint64_t>& last_alert) {
    if (!last_alert || *last_alert > now_s) return false;
    const long double waited_ms = static_cast<long double>(now_s - *last_alert) * 1000.0L;
    const long double cooldown_ms = static_cast<long double>(c.cooldown_minutes) * static_cast<long double>(minute.count());
    return waited_ms < cooldown_ms;
  };
  for (const auto& w : c.webhooks) {
    if (!w.enabled || cooling(w.last_alert)) continue;
    const auto threshold = static_cast<float>(w.threshold);
    if (std::all_of(last.end() - static_cast<std::ptrdiff_t>(kMinutesBelow), last.end(), [&](float s) { return s < threshold; }))
      out.push_back(&w);
  }
  return out;
}

AlertData alert_data(float score, const collector::SystemSnapshot& snap, std::string timestamp, std::string hostname) {
  AlertData d;
  d.performance_score = score;
  d.cpu_percent = snap.cpu_percent;
  d.memory_percent = snap.memory_percent;
  std::vector<const collector::ProcessInfo*> procs;
  procs.reserve(snap.processes.size());
  for (const auto& p : snap.processes) procs.push_back(&p);
  const std::size_t n = std::min<std::size_t>(5, procs.size());
  std::partial_sort(procs.begin(), procs.begin() + static_cast<std::ptrdiff_t>(n), procs.end(),
                    [](const auto* a, const auto* b) { return a->cpu_percent > b->cpu_percent; });
  for (std::size_t i = 0; i < n; ++i) d.top_processes.push_back({procs[i]->name, procs[i]->cpu_percent, procs[i]->memory_rss >> 20});
  d.timestamp = std::move(timestamp);
  d.hostname = std::move(hostname);
  return d;
}

std::string host_name() {
  char buf[256] = {};  // host names are at most 255 bytes
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

Evaluation evaluate_alerts(const std::deque<float>& last, std::uint64_t now_s, std::chrono::milliseconds minute,
                           const std::function<AlertData()>& data,
                           const std::function<Status(const Webhook&, const AlertData&)>& send) {
  Evaluation ev;
  const AlertConfig config = load_alert_config();
  const auto due = due_webhooks(config, last, now_s, minute);
  ev.due = due.size();
  if (due.empty()) return ev;
  const AlertData d = data();
  std::vector<std::string> took;  // ids of the webhooks that took the alert
  for (const Webhook* w : due) {
    if (auto st = send(*w, d); st)
      took.push_back(w->id);
    else
      ev.failures.push_back(w->name + ": " + st.error());
  }
  ev.sent = took.size();
  if (ev.sent > 0) {
    auto st = update_alert_config([&](AlertConfig& c) {
      c.last_alert = now_s;
      for (auto& w : c.webhooks)
        if (std::find(took.begin(), took.end(), w.id) != took.end()) w.last_alert = now_s;
      return ok_status();
    });
    if (!st) ev.failures.push_back("recording the alert time: " + st.error());
  }
  return ev;
}

}  // namespace kv::alerts
