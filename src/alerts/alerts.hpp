#pragma once
// Webhook alerts: the configured endpoints in alerts.json and the three message shapes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
};

struct AlertConfig {
  std::vector<Webhook> webhooks;
  bool enabled = true;
  std::uint32_t cooldown_minutes = 30;
  std::optional<std::uint64_t> last_alert;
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
std::string_view reason_phrase(long status);

int run_alerts_add(const std::string& name, const std::string& type, const std::string& url, std::uint32_t threshold);
int run_alerts_remove(const std::string& name);
int run_alerts_list();
int run_alerts_test(const std::string& name);
int run_alerts_toggle(const std::string& name, bool enable);

}  // namespace kv::alerts
