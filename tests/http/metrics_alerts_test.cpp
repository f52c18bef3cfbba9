// What other tools see of the server: the metrics a scraper reads and the alerts it sends.
#include "http/support.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::test::Reply;
using Clock = std::chrono::steady_clock;

namespace {

class Outside : public kv::test::ServerFixture {
 protected:
  // An absolute path to the tool when it is installed (scripts/bootstrap installs it for tests).
  static std::string installed(const std::string& tool) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
      if (access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return std::string(dir) + "/" + tool;
    return "";
  }

  void write_alerts(const std::string& json) {
    fs::create_directories(home_.data_dir());
    std::ofstream(home_.data_dir() / "alerts.json") << json;
  }
  std::string webhook(std::uint16_t port, const char* type = "Generic") {
    return R"({"id":"wh_1","name":"team","webhook_type":")" + std::string(type) + R"(","url":"http://127.0.0.1:)" +
           std::to_string(port) + R"(/hook","threshold":100,"enabled":true})";
  }
};

}  // namespace

TEST_F(Outside, MetricsPassPromtoolAndComeFromTheLatestSnapshot) {
  start();
  const Reply r = request("GET", "/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(r.body.find("\nkestoravin_score "), std::string::npos);
  EXPECT_NE(r.body.find("kestoravin_process_cpu_percent{name=\""), std::string::npos);
  EXPECT_NE(r.body.find("\nkestoravin_self_resident_bytes "), std::string::npos);
  EXPECT_EQ(r.body.find("\nkestoravin_self_resident_bytes 0\n"), std::string::npos);
  EXPECT_EQ(request("GET", "/metrics", "Sec-Fetch-Site: cross-site\r\n").status, 403);
  EXPECT_EQ(kv::test::raw_exchange(port_, "GET /metrics HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n").status, 403);

  const std::string promtool = installed("promtool");
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/bootstrap installs it)";
  const fs::path file = home_.dir() / "metrics.txt";
  std::ofstream(file) << r.body;
  kv::test::Spawned check({"/bin/sh", "-c", "\"$0\" check metrics < \"$1\"", promtool, file.string()}, home_.env(),
                          home_.dir() / "promtool.out", home_.dir() / "promtool.err");
  ASSERT_TRUE(check.started());
  // promtool prints nothing for clean input and one line per problem (lint warnings included).
  EXPECT_EQ(check.wait(), 0) << check.out() << check.err();
  EXPECT_EQ(check.out() + check.err(), "") << r.body;
}

TEST_F(Outside, ARealPrometheusScrapesTheScore) {
  const std::string prometheus = installed("prometheus");
  if (prometheus.empty()) GTEST_SKIP() << "prometheus is not installed (Debian package prometheus; scripts/bootstrap installs it)";
  start();
  const std::uint16_t prom_port = kv::test::free_port();
  const fs::path config = home_.dir() / "prometheus.yml";
  std::ofstream(config) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                           "scrape_configs:\n  - job_name: kestoravin\n    static_configs:\n      - targets: ['127.0.0.1:"
                        << port_ << "']\n";
  kv::test::Spawned prom({prometheus, "--config.file=" + config.string(), "--storage.tsdb.path=" + (home_.dir() / "tsdb").string(),
                          "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
                         home_.env(), home_.dir() / "prom.out", home_.dir() / "prom.err");
  ASSERT_TRUE(prom.started());
  kv::json::Generic result;
  const auto until = Clock::now() + 60s;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(500ms);
    const Reply q = kv::test::raw_exchange(prom_port, "GET /api/v1/query?query=kestoravin_score HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                          std::to_string(prom_port) + "\r\nConnection: close\r\n\r\n");
    if (q.status != 200) continue;
    const auto j = kv::json::Generic::parse(q.body, nullptr, false);
    if (!j.is_discarded() && j.contains("data") && !j["data"]["result"].empty()) {
      result = j["data"]["result"][0];
      break;
    }
  }
  ASSERT_FALSE(result.is_null()) << prom.err();
  EXPECT_EQ(result["metric"]["job"], "kestoravin");
  const double score = std::stod(result["value"][1].get<std::string>());
  EXPECT_GT(score, 0);
  EXPECT_LE(score, 100);
}

TEST_F(Outside, AnAlertAfterThreeLowMinutesThenOnlyAfterTheCooldown) {
  kv::test::Receiver receiver(204);
  // Threshold 100: every score is below it. Minutes of 2 s and a cooldown of two of them.
  write_alerts(R"({"webhooks":[)" + webhook(receiver.port()) + R"(],"enabled":true,"cooldown_minutes":2,"last_alert":null})");
  const auto t0 = Clock::now();
  start({"--test-minute-ms", "2000"});
  // Evaluations at 2, 4, 6 (alert), 8, 10 (alert) s; later on a busy machine.
  const auto got = receiver.bodies_once(2);
  ASSERT_EQ(got.size(), 2u) << child_->err();
  const double first = std::chrono::duration<double>(got[0].first - t0).count();
  const double second = std::chrono::duration<double>(got[1].first - t0).count();
  EXPECT_GT(first, 5.5);           // not before the third evaluation
  EXPECT_GE(second - first, 3.5);  // none during the cooldown
  const auto body = kv::json::Generic::parse(got[0].second);
  EXPECT_EQ(body["event"], "performance_alert");
  EXPECT_EQ(body["data"]["threshold"], 100);
  EXPECT_LT(body["data"]["performance_score"].get<double>(), 100);
  EXPECT_NE(body["data"]["hostname"], "test-host");  // real data, not the test sample
  EXPECT_FALSE(body["data"]["top_processes"].empty());

  // The second alert goes on record once it has gone out (on a busy machine, after the receiver
  // had it): its time, not the first one's, which came at least 3.5 s before.
  const double second_sent = static_cast<double>(std::time(nullptr)) - std::chrono::duration<double>(Clock::now() - got[1].first).count();
  kv::json::Generic config;
  for (int i = 0; i < 100; ++i) {
    config = kv::json::Generic::parse(kv::test::slurp(home_.data_dir() / "alerts.json"));
    if (config["last_alert"].is_number() && config["last_alert"].get<double>() >= second_sent - 2) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(config["last_alert"].is_number());
  EXPECT_GE(config["last_alert"].get<double>(), second_sent - 2);
  EXPECT_EQ(config["webhooks"].size(), 1u);

  // `alerts list` tells when the last one went out.
  kv::test::Child list(home_, {"alerts", "list"}, "list");
  EXPECT_EQ(list.wait(), 0);
  EXPECT_NE(list.out().find("Last alert: 20"), std::string::npos) << list.out();
  EXPECT_NE(list.out().find("(cooldown 2 min)"), std::string::npos);
}

TEST_F(Outside, AFailingWebhookIsRetriedOnceAMinuteWhileOneThatTookTheAlertCoolsDown) {
  // The failing receiver answers with escape codes, line breaks and 300 KB.
  kv::test::Receiver failing(500, "\x1b[2Jbad\r\nnews" + std::string(300 * 1024, 'x'));
  kv::test::Receiver ok(204);
  write_alerts(R"({"webhooks":[)" + webhook(failing.port(), "Slack") + R"(,{"id":"wh_2","name":"ops","webhook_type":"Generic","url":"http://127.0.0.1:)" +
               std::to_string(ok.port()) + R"(/hook","threshold":100,"enabled":true}],"enabled":true,"cooldown_minutes":30,"last_alert":null})");
  start({"--test-minute-ms", "2000"});
  // Due from the third evaluation on: the failing one tried at 6, 8 and 10 s (later on a busy
  // machine), never faster; the one that took the alert at 6 s waits out its cooldown.
  const auto got = failing.bodies_once(3);
  ASSERT_EQ(got.size(), 3u) << child_->err();
  for (std::size_t i = 1; i < got.size(); ++i)
    EXPECT_GE(std::chrono::duration<double>(got[i].first - got[i - 1].first).count(), 1.8);
  EXPECT_NE(got[0].second.find(R"("blocks":)"), std::string::npos);
  EXPECT_EQ(ok.bodies().size(), 1u);
  const auto config = kv::json::Generic::parse(kv::test::slurp(home_.data_dir() / "alerts.json"));
  EXPECT_EQ(config["webhooks"][0]["last_alert"], nullptr);
  EXPECT_TRUE(config["webhooks"][1]["last_alert"].is_number());
  EXPECT_TRUE(config["last_alert"].is_number());
  // Each failure is one short line: the reply's control characters as '?', cut.
  const std::string err = child_->err();
  const std::string start_of_line = "  Alert not sent to team: Webhook returned error: 500 Internal Server Error ?[2Jbad??newsxxx";
  const auto at = err.find(start_of_line);
  ASSERT_NE(at, std::string::npos) << err.substr(0, 2000);
  const auto end = err.find('\n', at);
  EXPECT_LT(end - at, 500u);
  EXPECT_EQ(err.substr(end - 3, 3), "\xE2\x80\xA6");
}

TEST_F(Outside, AWebhookAnswering2xxWithASlowEndlessBodyTookTheAlert) {
  // Says 200 at once, then sends a body of a gigabyte a byte at a time.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  listen(fd, 4);
  std::atomic<std::size_t> body_sent{0};
  std::thread slow([&] {
    const int c = accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    recv(c, buf, sizeof buf, 0);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000000000\r\n\r\n";
    send(c, head.data(), head.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 300 && send(c, "x", 1, MSG_NOSIGNAL) == 1; ++i) {
      ++body_sent;
      std::this_thread::sleep_for(50ms);
    }
    close(c);
  });
  auto add = kv::test::Child(home_, {"alerts", "add", "slow", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/hook"}, "add");
  ASSERT_EQ(add.wait(), 0) << add.err();
  const auto started = Clock::now();
  auto test = kv::test::Child(home_, {"alerts", "test", "slow"}, "test");
  EXPECT_EQ(test.wait(), 0) << test.err();
  // Judged by its status line, long before the 10 s limit and the end of the body.
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_NE(test.out().find("Test alert sent to slow"), std::string::npos) << test.out();
  shutdown(fd, SHUT_RDWR);
  close(fd);
  slow.join();
  EXPECT_LT(body_sent.load(), 300u);
}
