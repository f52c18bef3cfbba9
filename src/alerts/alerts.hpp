#pragma once
// Webhook alerts: the configured endpoints in alerts.json and the three message shapes.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/snapshot.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kv::alerts {

enum class WebhookType { Slack, Discord, Generic };
std::string_view type_word(WebhookType t);     // "Slack", as stored
std::string_view display_name(WebhookType t);  // "slack", as shown
std::optional<WebhookType> parse_type_option(std::string_view word);  // slack, discord, generic, webhook (any case)

struct Webhook {
  std::string id;
  std::string name;
  WebhookType webhook_type = WebhookType::Generic;
  std::string url;
  std::uint32_t threshold = 60;
  bool enabled = true;
  // When this webhook last received an alert (seconds since the epoch). Each webhook keeps its
  // own, so one receiver that fails is retried while another is cooling down. A file written
  // before webhooks carried it gives each webhook the file's `last_alert`.
  std::optional<std::uint64_t> last_alert{};
};

struct AlertConfig {
  std::vector<Webhook> webhooks;
  bool enabled = true;
  std::uint32_t cooldown_minutes = 30;
  std::optional<std::uint64_t> last_alert;  // the latest alert to any webhook, as shown by `alerts list`
};

struct AlertProcess {
  std::string name;
  float cpu_percent = 0;
  std::uint64_t memory_mb = 0;
};

struct AlertData {
  float performance_score = 0;
  float cpu_percent = 0;
  float memory_percent = 0;
  std::vector<AlertProcess> top_processes;
  std::string timestamp;
  std::string hostname;
};

AlertConfig load_alert_config();
Status save_alert_config(const AlertConfig& config);
const Webhook* find_webhook(const AlertConfig& config, std::string_view key);

AlertData sample_alert_data();
json::Generic build_alert_payload(WebhookType kind, std::uint32_t threshold, const AlertData& data);
// Posts the payload; "Request failed: ..." or "Webhook returned error: ..." on failure.
Status send_alert(const Webhook& webhook, const AlertData& data);
// Whether a webhook's URL names HTTP or HTTPS (the scheme in any case). Checked before every send:
// a hand-edited store can name any URL, and the libcurl of macOS 11 to 13.0 cannot be told to
// refuse other protocols by name. Redirects are never followed, so this scheme is the only one.
bool webhook_scheme_allowed(std::string_view url);
std::string_view reason_phrase(long status);
// A receiver's reply as it goes into one log line: control characters as '?', at most
// kReplyExcerpt bytes (cut at a character boundary, "…" marking the cut).
constexpr std::size_t kReplyExcerpt = 300;
std::string reply_excerpt(std::string_view body);

// Changes alerts.json without losing what another writer did meanwhile: under a lock that every
// writer takes, the file is read afresh, changed and replaced atomically. `change` returning an
// error leaves the file as it was.
Status update_alert_config(const std::function<Status(AlertConfig&)>& change);

// Automatic alerts: the server evaluates the score once a minute.
constexpr std::size_t kMinutesBelow = 3;
// The scores of the latest evaluations, newest last (only the last kMinutesBelow are kept).
class ScoreWatch {
 public:
  void add(float score) {
    last_.push_back(score);
    while (last_.size() > kMinutesBelow) last_.pop_front();
  }
  const std::deque<float>& last() const { return last_; }

 private:
  std::deque<float> last_;
};
// The webhooks an alert is due for: alerts enabled, the webhook enabled, the score below its
// threshold at each of the last kMinutesBelow evaluations, and `cooldown_minutes` (of `minute`
// each) passed since the webhook's own `last_alert` (seconds since the epoch; one in the future
// counts as passed, so a clock set back cannot silence alerts).
std::vector<const Webhook*> due_webhooks(const AlertConfig& config, const std::deque<float>& last_scores,
                                         std::uint64_t now_s, std::chrono::milliseconds minute);
// The alert's content from a real snapshot: the five busiest processes by CPU.
AlertData alert_data(float score, const collector::SystemSnapshot& snap, std::string timestamp, std::string hostname);
std::string host_name();

struct Evaluation {
  std::size_t due = 0;
  std::size_t sent = 0;
  std::vector<std::string> failures;  // "<webhook>: <error>", one per failed send
};
// One evaluation: sends to every due webhook and records last_alert = now_s on each webhook that
// took the alert (and on the file). A webhook whose send failed is due again at the next one.
Evaluation evaluate_alerts(const std::deque<float>& last_scores, std::uint64_t now_s, std::chrono::milliseconds minute,
                           const std::function<AlertData()>& data,
                           const std::function<Status(const Webhook&, const AlertData&)>& send = send_alert);

int run_alerts_add(const std::string& name, const std::string& type, const std::string& url, std::uint32_t threshold);
int run_alerts_remove(const std::string& name);
int run_alerts_list();
int run_alerts_test(const std::string& name);
int run_alerts_toggle(const std::string& name, bool enable);

}  // namespace kv::alerts
