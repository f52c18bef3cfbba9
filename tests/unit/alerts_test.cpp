#include "alerts/alerts.hpp"

#include <gtest/gtest.h>

using namespace kv::alerts;

namespace {
AlertData sample() {
  AlertData d = sample_alert_data();
  d.timestamp = "2025-03-01 14:05:09";
  return d;
}
}  // namespace

TEST(AlertPayloads, GoldenBodies) {
  EXPECT_EQ(kv::json::compact(build_alert_payload(WebhookType::Slack, 60, sample())),
            "{\"blocks\":[{\"text\":{\"text\":\"\xE2\x9A\xA0\xEF\xB8\x8F Performance Alert\",\"type\":\"plain_text\"},\"type\":\"header\"},"
            "{\"fields\":[{\"text\":\"*Score:*\\n65\",\"type\":\"mrkdwn\"},{\"text\":\"*Threshold:*\\n60\",\"type\":\"mrkdwn\"},"
            "{\"text\":\"*CPU:*\\n75.5%\",\"type\":\"mrkdwn\"},{\"text\":\"*Memory:*\\n82.3%\",\"type\":\"mrkdwn\"}],\"type\":\"section\"},"
            "{\"text\":{\"text\":\"*Top Processes:*\\n\xE2\x80\xA2 Chrome (25.0% CPU, 1500 MB)\\n\xE2\x80\xA2 Xcode (15.0% CPU, 2000 MB)\","
            "\"type\":\"mrkdwn\"},\"type\":\"section\"},"
            "{\"elements\":[{\"text\":\"Host: test-host | 2025-03-01 14:05:09\",\"type\":\"mrkdwn\"}],\"type\":\"context\"}]}");
  EXPECT_EQ(kv::json::compact(build_alert_payload(WebhookType::Discord, 60, sample())),
            "{\"embeds\":[{\"color\":15158332,\"fields\":[{\"inline\":true,\"name\":\"Score\",\"value\":\"65\"},"
            "{\"inline\":true,\"name\":\"Threshold\",\"value\":\"60\"},{\"inline\":true,\"name\":\"CPU\",\"value\":\"75.5%\"},"
            "{\"inline\":true,\"name\":\"Memory\",\"value\":\"82.3%\"},{\"inline\":false,\"name\":\"Top Processes\",\"value\":"
            "\"\xE2\x80\xA2 Chrome (25.0% CPU, 1500 MB)\\n\xE2\x80\xA2 Xcode (15.0% CPU, 2000 MB)\"}],"
            "\"footer\":{\"text\":\"test-host | 2025-03-01 14:05:09\"},\"title\":\"\xE2\x9A\xA0\xEF\xB8\x8F Performance Alert\"}]}");
  EXPECT_EQ(kv::json::compact(build_alert_payload(WebhookType::Generic, 60, sample())),
            "{\"data\":{\"cpu_percent\":75.5,\"hostname\":\"test-host\",\"memory_percent\":82.30000305175781,"
            "\"performance_score\":65.0,\"threshold\":60,\"timestamp\":\"2025-03-01 14:05:09\",\"top_processes\":"
            "[{\"cpu_percent\":25.0,\"memory_mb\":1500,\"name\":\"Chrome\"},{\"cpu_percent\":15.0,\"memory_mb\":2000,\"name\":\"Xcode\"}]},"
            "\"event\":\"performance_alert\"}");
}

TEST(AlertPayloads, OnlyThreeProcessLinesForChatKinds) {
  AlertData d = sample();
  for (int i = 0; i < 3; ++i) d.top_processes.push_back({"p" + std::to_string(i), 1.0f, 1});
  const auto slack = kv::json::compact(build_alert_payload(WebhookType::Slack, 60, d));
  EXPECT_NE(slack.find("p0 ("), std::string::npos);
  EXPECT_EQ(slack.find("p1 ("), std::string::npos);
  EXPECT_EQ(build_alert_payload(WebhookType::Generic, 60, d)["data"]["top_processes"].size(), 5u);
}

TEST(AlertTypes, WordsAndPhrases) {
  EXPECT_EQ(parse_type_option("SLACK"), WebhookType::Slack);
  EXPECT_EQ(parse_type_option("webhook"), WebhookType::Generic);
  EXPECT_EQ(parse_type_option("teams"), std::nullopt);
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(599), "<unknown status code>");
}
