/*
 * Checks alerting without a network: which webhooks are due after a run of scores, what body each
 * kind gets, which URLs are accepted and what goes back into the stored configuration. The payload
 * and timing tests work on values built in memory. The AlertStore tests first point HOME at a
 * temporary folder, so that loading, updating and saving act on a file of their own. The
 * evaluation test passes in its own sender and so decides which delivery fails.
 */
#include "alerts/alerts.hpp"

#include "util/store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace kv::alerts;

namespace {
// The golden bodies contain the timestamp, so it is pinned; their other figures come from
// sample_alert_data.
AlertData sample() {
  AlertData d = sample_alert_data();
  d.timestamp = "2025-03-01 14:05:09";
  return d;
}
// A name that would ping, link or format in a chat message if it went in raw.
AlertData with_hostile_name() {
  AlertData d = sample();
  d.top_processes.push_back({"<!channel> & *x*", 5.0f, 10});
  return d;
}
}  // namespace

// Bodies are compared whole, so an added or missing key fails too. In the generic one 82.3, held
// as a float, widens to 82.30000305175781, while 75.5 is exact in binary.
TEST(AlertPayloads, GoldenBodies) {
  EXPECT_EQ(kv::json::compact(build_alert_payload(WebhookType::Slack, 60, with_hostile_name())),
            "{\"blocks\":[{\"text\":{\"text\":\"\xE2\x9A\xA0\xEF\xB8\x8F Performance Alert\",\"type\":\"plain_text\"},\"type\":\"header\"},"
            "{\"fields\":[{\"text\":\"*Score:*\\n65\",\"type\":\"mrkdwn\"},{\"text\":\"*Threshold:*\\n60\",\"type\":\"mrkdwn\"},"
            "{\"text\":\"*CPU:*\\n75.5%\",\"type\":\"mrkdwn\"},{\"text\":\"*Memory:*\\n82.3%\",\"type\":\"mrkdwn\"}],\"type\":\"section\"},"
            "{\"text\":{\"text\":\"*Top Processes:*\\n\xE2\x80\xA2 Chrome (25.0% CPU, 1500 MiB)\\n\xE2\x80\xA2 Xcode (15.0% CPU, 2000 MiB)"
            "\\n\xE2\x80\xA2 &lt;!channel&gt; &amp; *x* (5.0% CPU, 10 MiB)\","
            "\"type\":\"mrkdwn\"},\"type\":\"section\"},"
            "{\"elements\":[{\"text\":\"Host: test-host | 2025-03-01 14:05:09\",\"type\":\"mrkdwn\"}],\"type\":\"context\"}]}");
  // The empty parse list tells Discord to ping nobody. Each escaping backslash is doubled by JSON
  // and again by the C++ literal, hence four here for one in the message.
  EXPECT_EQ(kv::json::compact(build_alert_payload(WebhookType::Discord, 60, with_hostile_name())),
            "{\"allowed_mentions\":{\"parse\":[]},\"embeds\":[{\"color\":15158332,\"fields\":[{\"inline\":true,\"name\":\"Score\",\"value\":\"65\"},"
            "{\"inline\":true,\"name\":\"Threshold\",\"value\":\"60\"},{\"inline\":true,\"name\":\"CPU\",\"value\":\"75.5%\"},"
            "{\"inline\":true,\"name\":\"Memory\",\"value\":\"82.3%\"},{\"inline\":false,\"name\":\"Top Processes\",\"value\":"
            "\"\xE2\x80\xA2 Chrome (25.0% CPU, 1500 MiB)\\n\xE2\x80\xA2 Xcode (15.0% CPU, 2000 MiB)"
            "\\n\xE2\x80\xA2 \\\\<!channel\\\\> & \\\\*x\\\\* (5.0% CPU, 10 MiB)\"}],"
            "\"footer\":{\"text\":\"test-host | 2025-03-01 14:05:09\"},\"title\":\"\xE2\x9A\xA0\xEF\xB8\x8F Performance Alert\"}]}");
  // The generic body carries the exact name: its receiver is a program, not a chat.
  EXPECT_EQ(kv::json::compact(build_alert_payload(WebhookType::Generic, 60, with_hostile_name())),
            "{\"data\":{\"cpu_percent\":75.5,\"hostname\":\"test-host\",\"memory_percent\":82.30000305175781,"
            "\"performance_score\":65.0,\"threshold\":60,\"timestamp\":\"2025-03-01 14:05:09\",\"top_processes\":"
            "[{\"cpu_percent\":25.0,\"memory_mb\":1500,\"name\":\"Chrome\"},{\"cpu_percent\":15.0,\"memory_mb\":2000,\"name\":\"Xcode\"},"
            "{\"cpu_percent\":5.0,\"memory_mb\":10,\"name\":\"<!channel> & *x*\"}]},"
            "\"event\":\"performance_alert\"}");
}

TEST(AlertPayloads, ChatNamesAreTextAndReceiverRepliesOneShortLine) {
  AlertData d = sample();
  d.top_processes = {{"[click](http://x) @everyone <@123> ~_`|_~\nline", 1.0f, 1}};
  const auto discord = build_alert_payload(WebhookType::Discord, 60, d)["embeds"][0]["fields"][4]["value"].get<std::string>();
  // The line break becomes a question mark, so a name cannot begin a line of its own.
  EXPECT_EQ(discord, "\xE2\x80\xA2 \\[click\\](http\\://x) \\@everyone \\<\\@123\\> \\~\\_\\`\\|\\_\\~?line (1.0% CPU, 1 MiB)");
  const auto slack = build_alert_payload(WebhookType::Slack, 60, d)["blocks"][2]["text"]["text"].get<std::string>();
  // Slack mentions work through angle brackets, so those become entities, while a bare @everyone
  // stays as it is.
  EXPECT_EQ(slack, "*Top Processes:*\n\xE2\x80\xA2 [click](http://x) @everyone &lt;@123&gt; ~_`|_~?line (1.0% CPU, 1 MiB)");

  EXPECT_EQ(reply_excerpt("bad\x1b[2J\r\nrequest"), "bad?[2J??request");
  const std::string big = "\xC3\xA9" + std::string(300 * 1024, 'x');  // a two-byte character first, so the cut is on a boundary
  const std::string cut = reply_excerpt(big);
  // The limit counts bytes: the first character takes two, so kReplyExcerpt - 2 letters fill it,
  // and the three-byte ellipsis comes on top.
  EXPECT_EQ(cut, "\xC3\xA9" + std::string(kReplyExcerpt - 2, 'x') + "\xE2\x80\xA6");
  // Here the two-byte character would straddle the limit, so it is dropped whole: kReplyExcerpt -
  // 1 letters and the ellipsis remain.
  EXPECT_EQ(reply_excerpt(std::string(kReplyExcerpt - 1, 'x') + "\xC3\xA9y").size(), kReplyExcerpt - 1 + 3);
}

TEST(AlertDelivery, SendsOnlyOverHttp) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:9/hook", true}, {"https://hooks.example.com/x", true}, {"HTTPS://hooks.example.com/x", true},
      {"ftp://127.0.0.1/hook", false},   {"file:///etc/passwd", false},          {"gopher://127.0.0.1:70/1", false},
      {"127.0.0.1:9/hook", false},       {"httpx://127.0.0.1/", false},          {"", false},
  };
  // The scheme is compared ignoring case and as a whole: HTTPS passes, httpx does not, and a
  // missing scheme is refused.
  for (const auto& c : cases) EXPECT_EQ(webhook_scheme_allowed(c.url), c.allowed) << c.url;
  // Refused before any library is asked, whatever its version.
  const auto st = send_alert(Webhook{"wh_1", "files", WebhookType::Generic, "file:///etc/passwd", 60, true}, sample());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Request failed: webhook URLs must start with http:// or https://");
}

TEST(AlertPayloads, OnlyThreeProcessLinesForChatKinds) {
  AlertData d = sample();
  // With the two sample processes these make five. Chat kinds show Chrome, Xcode and p0; the
  // generic body keeps all five.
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

namespace {

// Gives the file and each webhook the same last alert time. The cooldown goes by the webhook's
// own, so tests that need them to differ change one afterwards.
AlertConfig config_with(std::vector<std::uint32_t> thresholds, std::optional<std::uint64_t> last_alert, std::uint32_t cooldown = 30,
                        bool enabled = true) {
  AlertConfig c;
  for (std::size_t i = 0; i < thresholds.size(); ++i)
    c.webhooks.push_back(
        {"wh_" + std::to_string(i), "hook" + std::to_string(i), WebhookType::Generic, "http://127.0.0.1:1/", thresholds[i], true, last_alert});
  c.last_alert = last_alert;
  c.cooldown_minutes = cooldown;
  c.enabled = enabled;
  return c;
}

// Copies the names out while the configuration behind the pointers, a temporary in some calls, is
// still alive.
std::vector<std::string> names(const std::vector<const Webhook*>& due) {
  std::vector<std::string> out;
  for (const auto* w : due) out.push_back(w->name);
  return out;
}

}  // namespace

TEST(AlertFiring, DueAfterThreeLowMinutesAndOutsideTheCooldown) {
  using V = std::vector<std::string>;
  const std::uint64_t now = 1'000'000;
  const auto minute = std::chrono::milliseconds(60'000);
  // A webhook is due when the last three scores are strictly below its threshold (59.9 is low
  // enough for 60, 60 is not) and its cooldown has passed. With 30 minutes, an alert 1740 seconds
  // ago still holds it back, one exactly 1800 seconds ago does not. Nor does a time in the future,
  // so a clock set back cannot silence alerts.
  struct Case {
    const char* what;
    AlertConfig config;
    std::deque<float> last;
    V want;
  } cases[] = {
      {"three low minutes", config_with({60}, std::nullopt), {50, 55, 59.9f}, V{"hook0"}},
      {"only two so far", config_with({60}, std::nullopt), {50, 55}, V{}},
      {"one of three at the threshold", config_with({60}, std::nullopt), {50, 60, 50}, V{}},
      {"each webhook by its own threshold", config_with({60, 40}, std::nullopt), {50, 50, 50}, V{"hook0"}},
      {"cooldown not yet over", config_with({60}, now - 29 * 60), {50, 50, 50}, V{}},
      {"cooldown just over", config_with({60}, now - 30 * 60), {50, 50, 50}, V{"hook0"}},
      {"last alert in the future", config_with({60}, now + 3600), {50, 50, 50}, V{"hook0"}},
      {"no cooldown", config_with({60}, now, 0), {50, 50, 50}, V{"hook0"}},
      {"alerts switched off", config_with({60}, std::nullopt, 30, false), {1, 1, 1}, V{}},
  };
  for (auto& c : cases) EXPECT_EQ(names(due_webhooks(c.config, c.last, now, minute)), c.want) << c.what;

  AlertConfig off = config_with({60, 60}, std::nullopt);
  off.webhooks[0].enabled = false;
  EXPECT_EQ(names(due_webhooks(off, {1, 1, 1}, now, minute)), V{"hook1"});
  // Each webhook cools down from its own last alert, whatever the file's latest one.
  AlertConfig mixed = config_with({60, 60}, now);
  mixed.webhooks[1].last_alert = std::nullopt;
  EXPECT_EQ(names(due_webhooks(mixed, {1, 1, 1}, now, minute)), V{"hook1"});
  // A shorter minute shortens the cooldown with it.
  EXPECT_EQ(names(due_webhooks(config_with({60}, now - 3, 2), {1, 1, 1}, now, std::chrono::milliseconds(1500))), V{"hook0"});
  // The cooldown is two minutes of 1500 ms, so 3 seconds: an alert 3 seconds ago no longer counts,
  // one 2 seconds ago does.
  EXPECT_EQ(names(due_webhooks(config_with({60}, now - 2, 2), {1, 1, 1}, now, std::chrono::milliseconds(1500))), V{});

  ScoreWatch watch;
  for (float s : {90.f, 50.f, 50.f, 50.f}) watch.add(s);
  EXPECT_EQ(watch.last(), (std::deque<float>{50, 50, 50}));
}

TEST(AlertFiring, RealDataNamesTheBusiestProcesses) {
  kv::collector::SystemSnapshot s;
  s.cpu_percent = 75.5f;
  s.memory_percent = 82.3f;
  // The loads for p1 to p7 come out as 3, 6, 2, 5, 1, 4 and 0: unsorted and without ties, so the
  // busiest are unambiguous.
  for (std::uint32_t i = 1; i <= 7; ++i)
    s.processes.push_back({i, "p" + std::to_string(i), static_cast<float>(i * 10 % 7), (i * 100ULL) << 20, 0, "S", std::nullopt, 0});
  const AlertData d = alert_data(41.0f, s, "2025-03-01 14:05:09", "host");
  EXPECT_EQ(d.performance_score, 41.0f);
  EXPECT_EQ(d.cpu_percent, 75.5f);
  ASSERT_EQ(d.top_processes.size(), 5u);
  EXPECT_EQ(d.top_processes[0].name, "p2");  // 20 % 7 = 6, the largest
  EXPECT_GE(d.top_processes[0].cpu_percent, d.top_processes[4].cpu_percent);
  EXPECT_EQ(d.top_processes[0].memory_mb, 200u);
}

// HOME belongs to the whole process, so it is put back after each test. The folder goes too, and
// the next test starts with no stored configuration.
class AlertStore : public ::testing::Test {
 protected:
  AlertStore() {
    home_ = std::filesystem::temp_directory_path() / ("kv-alerts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
  }
  ~AlertStore() override {
    setenv("HOME", old_home_.c_str(), 1);
    std::filesystem::remove_all(home_);
  }
  std::filesystem::path home_;
  std::string old_home_;
};

TEST_F(AlertStore, ConcurrentChangesAreAllKept) {
  // Writers in parallel, as the alerts command and the server's alert task would be: each
  // re-reads under the lock, so no webhook and no alert time is lost.
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([i] {
      for (int k = 0; k < 5; ++k) {
        auto st = update_alert_config([&](AlertConfig& c) {
          // Ids are i * 10 + k with k below 5, so writer 3 in round 2 adds wh_32 and no id is used
          // twice.
          c.webhooks.push_back({"wh_" + std::to_string(i * 10 + k), "h", WebhookType::Slack, "http://x/", 60, true, std::nullopt});
          // Only writer 0 sets the time, and its own rounds run in order, so the final value must
          // be 1234 + 4 = 1238 however the threads interleave.
          if (i == 0) c.last_alert = 1234 + static_cast<std::uint64_t>(k);
          return kv::ok_status();
        });
        ASSERT_TRUE(st) << st.error();
      }
    });
  for (auto& t : writers) t.join();
  const AlertConfig c = load_alert_config();
  EXPECT_EQ(c.webhooks.size(), 40u);
  EXPECT_EQ(c.last_alert, 1238u);
  // A change that fails leaves the file as it was.
  auto st = update_alert_config([](AlertConfig& c) -> kv::Status {
    // The list is emptied before the error is returned: the callback changes a copy in memory, and
    // an error stops the save.
    c.webhooks.clear();
    return kv::Error{"no"};
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(load_alert_config().webhooks.size(), 40u);
}

TEST_F(AlertStore, AnEvaluationSendsToTheDueWebhooksAndRecordsTheTime) {
  ASSERT_TRUE(update_alert_config([](AlertConfig& c) {
    c = config_with({60, 60}, std::nullopt, 30);
    // The fake sender below fails for this address, so hook1 is due but not delivered.
    c.webhooks[1].url = "http://fails/";
    return kv::ok_status();
  }));
  std::vector<std::string> sent_to;
  auto send = [&](const Webhook& w, const AlertData&) -> kv::Status {
    // Recorded before the outcome is decided, so sent_to lists attempts, failed ones included.
    sent_to.push_back(w.name);
    if (w.url == "http://fails/") return kv::Error{"Request failed: refused"};
    return kv::ok_status();
  };
  auto data = [] { return AlertData{}; };
  const auto minute = std::chrono::milliseconds(60'000);
  auto ev = evaluate_alerts({50, 50, 50}, 5000, minute, data, send);
  EXPECT_EQ(ev.due, 2u);
  EXPECT_EQ(ev.sent, 1u);
  EXPECT_EQ(ev.failures, (std::vector<std::string>{"hook1: Request failed: refused"}));
  EXPECT_EQ(load_alert_config().last_alert, 5000u);
  EXPECT_EQ(load_alert_config().webhooks[0].last_alert, 5000u);
  // A failed webhook gets no time, although the file's moves on with hook0's success; otherwise it
  // would wait out a cooldown for an alert nobody received.
  EXPECT_EQ(load_alert_config().webhooks[1].last_alert, std::nullopt);
  // Within the cooldown: only the webhook that failed is tried again.
  sent_to.clear();
  ev = evaluate_alerts({50, 50, 50}, 5000 + 60, minute, data, send);
  EXPECT_EQ(sent_to, (std::vector<std::string>{"hook1"}));
  EXPECT_EQ(load_alert_config().webhooks[0].last_alert, 5000u);
  // Alerts switched off as a whole: nothing is sent and no time changes.
  ASSERT_TRUE(update_alert_config([](AlertConfig& c) {
    c.enabled = false;
    return kv::ok_status();
  }));
  sent_to.clear();
  // At 31 minutes hook0's cooldown is over and hook1 has none, so only the main switch can explain
  // that nothing is due.
  ev = evaluate_alerts({50, 50, 50}, 5000 + 31 * 60, minute, data, send);
  EXPECT_EQ(ev.due, 0u);
  EXPECT_TRUE(sent_to.empty());
  EXPECT_EQ(load_alert_config().last_alert, 5000u);
  ASSERT_TRUE(update_alert_config([](AlertConfig& c) {
    c.enabled = true;
    return kv::ok_status();
  }));
  // Every send failing: no time recorded, so the next evaluation tries again.
  ASSERT_TRUE(update_alert_config([](AlertConfig& c) {
    // Only hook1, whose address fails, is left, and the file's time is cleared so that a wrongly
    // recorded one would show.
    c.webhooks.erase(c.webhooks.begin());
    c.last_alert.reset();
    return kv::ok_status();
  }));
  ev = evaluate_alerts({50, 50, 50}, 9000, minute, data, send);
  EXPECT_EQ(ev.sent, 0u);
  EXPECT_FALSE(load_alert_config().last_alert);
}

TEST_F(AlertStore, WebhooksWrittenWithoutTheirOwnTimeWaitOutTheFilesCooldown) {
  std::filesystem::create_directories(kv::store::data_dir());
  {
    std::ofstream f(kv::store::store_path("alerts.json"));
    f << R"({"webhooks":[{"id":"wh_1","name":"a","webhook_type":"Slack","url":"http://x/","threshold":60,"enabled":true},)"
         R"({"id":"wh_2","name":"b","webhook_type":"Slack","url":"http://x/","threshold":60,"enabled":true,"last_alert":null}],)"
         R"("enabled":true,"cooldown_minutes":30,"last_alert":777})";
  }
  const AlertConfig c = load_alert_config();
  // A missing key takes the file's time, while an explicit null means that this webhook has had no
  // alert and stays so.
  EXPECT_EQ(c.webhooks[0].last_alert, 777u);
  EXPECT_EQ(c.webhooks[1].last_alert, std::nullopt);
  // What is written back keeps every field an older reader needs.
  ASSERT_TRUE(save_alert_config(c));
  std::ifstream in(kv::store::store_path("alerts.json"));
  const auto j = kv::json::Generic::parse(in);
  EXPECT_EQ(j.at("last_alert"), 777u);
  // The time taken over from the file is now stored as the webhook's own.
  EXPECT_EQ(j.at("webhooks")[0].at("last_alert"), 777u);
  EXPECT_TRUE(j.at("webhooks")[1].at("threshold").is_number());
}
