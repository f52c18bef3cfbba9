// Pushing to a team's receiver: a real Prometheus through an outage, a receiver that refuses,
// the `fleet` commands, and the alert rules and dashboard shipped for the far end.
#include <sys/stat.h>

#include <csignal>
#include <set>

#include <fmt/format.h>

#include "fleet/fleet.hpp"
#include "http/fleet_support.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kv::test::fleet;

TEST_F(Fleet, SamplesQueuedWhileARealPrometheusIsDownArriveInOrderWhenItReturns) {
  const std::string prometheus = installed("prometheus");
  if (prometheus.empty()) GTEST_SKIP() << "prometheus is not installed (Debian package prometheus; scripts/bootstrap installs it)";
  // The port is chosen once and used for both runs of Prometheus, since the URL in the config has
  // to stay valid across the restart.
  const std::uint16_t prom_port = kv::test::free_port();
  write_config("http://127.0.0.1:" + std::to_string(prom_port) + "/api/v1/write", R"({"instance":"e2e-mac","team":"qa"})");
  auto prom = start_prometheus(prometheus, prom_port, 1);
  ASSERT_TRUE(prom->started());
  // Pushes every 3 s (the sampler's own pace) instead of every minute.
  start({"--test-fleet-interval-ms", "3000"});

  kv::json::Generic result;
  // A default-made JSON value is null and counts as empty, so the loop runs until the first real
  // answer or the time limit.
  for (const auto until = Clock::now() + 60s; Clock::now() < until && result.empty();) {
    std::this_thread::sleep_for(500ms);
    result = query(prom_port, R"(kestoravin_score{instance="e2e-mac"})");
  }
  ASSERT_EQ(result.size(), 1u) << prom->err() << child_->err();
  EXPECT_EQ(result[0]["metric"]["team"], "qa");
  // The config sets no job label; the program adds it.
  EXPECT_EQ(result[0]["metric"]["job"], "kestoravin");
  const double score = std::stod(result[0]["value"][1].get<std::string>());
  EXPECT_GT(score, 0);
  EXPECT_LE(score, 100);
  kv::json::Generic processes;
  for (const auto until = Clock::now() + 15s; Clock::now() < until && processes.empty(); std::this_thread::sleep_for(500ms))
    processes = query(prom_port, R"(kestoravin_process_cpu_percent{instance="e2e-mac"})");
  EXPECT_FALSE(processes.empty()) << child_->err();

  // The receiver goes away for 15 s, then comes back on the same storage.
  EXPECT_EQ(prom->stop(SIGTERM), 0) << prom->err();
  // Taken after the stop has finished, just as `up` is taken before the restart, so the whole span
  // between them had no receiver.
  const double down = kv::timeutil::now_epoch();
  std::this_thread::sleep_for(15s);
  const auto waiting = kv::fleet::PushQueue(home_.data_dir() / "remote_write_queue").info().waiting;
  // 15 s at one set every 3 s makes about five; asking for three leaves room for a slow machine.
  EXPECT_GE(waiting, 3u);
  kv::test::Child status = run({"fleet", "status"});
  EXPECT_EQ(status.wait(), 0);
  EXPECT_NE(status.out().find("sample set(s) waiting"), std::string::npos) << status.out();
  EXPECT_NE(status.out().find("Last error:   20"), std::string::npos) << status.out();
  const double up = kv::timeutil::now_epoch();
  prom = start_prometheus(prometheus, prom_port, 2);

  // Everything queued arrives: the queue empties, a sample taken since the return is in, and no
  // sample is missing from the outage. (The first pushes after the return carry the queue's older
  // samples: on a busy machine the newest can follow a push later.)
  const auto last_time = [](const kv::json::Generic& r) {
    // A range result lists [time, value] pairs, oldest first. With no series this gives 0, which
    // is below any `up`, so the wait goes on.
    return r.size() == 1 && !r[0]["values"].empty() ? r[0]["values"].back()[0].get<double>() : 0.0;
  };
  kv::json::Generic range;
  for (const auto until = Clock::now() + 60s; Clock::now() < until;) {
    std::this_thread::sleep_for(500ms);
    // A success from before the outage must not count, so it has to be later than `up`, and the
    // queue must be empty as well before the query is worth making.
    if (!queue_state().last_success || *queue_state().last_success < up ||
        kv::fleet::PushQueue(home_.data_dir() / "remote_write_queue").info().waiting != 0)
      continue;
    // The [10m] selector returns the stored samples with their own times instead of a single
    // current value, and reaches back past the start of the outage.
    range = query(prom_port, R"(kestoravin_snapshot_timestamp_seconds{instance="e2e-mac"}[10m])");
    if (last_time(range) > up) break;
  }
  ASSERT_EQ(range.size(), 1u) << prom->err() << child_->err();
  std::vector<double> times;
  for (const auto& v : range[0]["values"]) {
    const double t = v[0].get<double>();
    times.push_back(t);
    // The series' value is the time of its own sample: it was pushed with that time.
    EXPECT_NEAR(std::stod(v[1].get<std::string>()), t, 0.002);
  }
  ASSERT_FALSE(times.empty());
  std::size_t during = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (i) {
      // Sets come every 3 s, so the limit allows for delays, while three lost in a row would leave
      // a 12 s gap and fail.
      EXPECT_LT(times[i] - times[i - 1], 10.0) << "a gap: samples were lost";
      EXPECT_GT(times[i], times[i - 1]);
    }
    // Adds 1 for each sample well inside the outage; the one-second margins leave out samples
    // taken around the stop and the restart.
    during += times[i] > down + 1 && times[i] < up - 1;
  }
  EXPECT_GE(during, 3u) << "the samples of the outage did not arrive";
  EXPECT_GT(times.back(), up);
  EXPECT_NE(child_->err().find("Remote write: will retry: request failed"), std::string::npos) << child_->err();
  EXPECT_EQ(child_->err().find("dropped"), std::string::npos) << child_->err();
}

TEST_F(Fleet, AReceiverAnswering500And429IsRetriedAnd400DropsOnlyTheSampleItRefusesAlone) {
  // Requests 0 and 1 fail for a while; from request 3 on, the receiver refuses every request that
  // holds the first sample of request 3, as it would one sample it cannot store; the rest are accepted.
  std::mutex mu;
  std::optional<std::int64_t> refused;
  kv::test::Receiver receiver([&](std::size_t n, const std::string& body) {
    if (n == 0) return 500;
    if (n == 1) return 429;
    const auto times = score_times(body);
    std::lock_guard lock(mu);
    if (n == 3 && !times.empty()) refused = times.front();
    return refused && std::count(times.begin(), times.end(), *refused) ? 400 : 204;
  });
  write_config("http://127.0.0.1:" + std::to_string(receiver.port()) + "/api/v1/write");
  start({"--test-fleet-interval-ms", "3000"});
  const auto got = receiver.bodies_once(6);
  ASSERT_GE(got.size(), 6u) << child_->err();

  const auto heads = receiver.heads();
  EXPECT_EQ(heads[0].rfind("POST /api/v1/write HTTP/1.1", 0), 0u) << heads[0];
  for (const char* h : {"Content-Encoding: snappy", "Content-Type: application/x-protobuf", "X-Prometheus-Remote-Write-Version: 0.1.0"})
    EXPECT_NE(heads[0].find(h), std::string::npos) << h;
  // The same first sample until it is accepted, after a growing pause, never at the sampler's pace.
  EXPECT_EQ(score_times(got[0].second), score_times(got[1].second));
  EXPECT_EQ(score_times(got[1].second).front(), score_times(got[2].second).front());
  EXPECT_GE(got[1].first - got[0].first, 900ms);
  EXPECT_GE(got[2].first - got[1].first, 1900ms);

  // What the receiver accepted: every sample once, in time order, but the one it refused.
  std::vector<std::int64_t> accepted;
  for (std::size_t i = 2; i < got.size(); ++i) {
    const auto times = score_times(got[i].second);
    if (std::count(times.begin(), times.end(), *refused)) continue;
    for (auto t : times) accepted.push_back(t);
  }
  for (std::size_t i = 1; i < accepted.size(); ++i) EXPECT_GT(accepted[i], accepted[i - 1]);
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::count(accepted.begin(), accepted.end(), *refused), 0);
  // Everything of request 3 but the refused sample was accepted later.
  for (auto t : score_times(got[3].second)) {
    if (t != *refused) {
      EXPECT_EQ(std::count(accepted.begin(), accepted.end(), t), 1) << t;
    }
  }

  const std::string err = child_->err();
  EXPECT_NE(err.find("  Remote write: will retry: receiver answered 500 nope\n"), std::string::npos) << err;
  EXPECT_NE(err.find("  Remote write: will retry: receiver answered 429 nope\n"), std::string::npos) << err;
  EXPECT_NE(err.find("  Remote write: 1 sample set(s) dropped: receiver answered 400 nope\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("dropped"), err.rfind("dropped"));  // one line, not one per retry
  auto status = run({"fleet", "status"});
  EXPECT_EQ(status.wait(), 0);
  EXPECT_NE(status.out().find("  Dropped:      1 sample set(s): 1 refused by the receiver\n"), std::string::npos) << status.out();
}

TEST_F(Fleet, SetStatusTestAndOff) {
  struct Bad {
    std::vector<std::string> args;
    std::string error;
  };
  const Bad bad[] = {
      {{"ftp://example/write"}, "URL must start with http:// or https://"},
      {{"http://127.0.0.1:9/w", "--label", "2team=x"}, "Invalid label name '2team'"},
      {{"http://127.0.0.1:9/w", "--label", "team"}, "Label must be NAME=VALUE: team"},
      {{"http://127.0.0.1:9/w", "--interval", "5"}, "Interval must be 15-86400 seconds"},
      {{"http://127.0.0.1:9/w", "--bearer-token-file", "/nonexistent/token"}, "Cannot read /nonexistent/token"},
  };
  for (const auto& b : bad) {
    std::vector<std::string> args{"fleet", "set"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    auto c = run(args);
    EXPECT_EQ(c.wait(), 1) << b.error;
    EXPECT_NE(c.err().find(b.error), std::string::npos) << c.err();
  }
  EXPECT_FALSE(fs::exists(home_.data_dir() / "remote_write.json"));

  kv::test::Receiver receiver([](std::size_t n) { return n == 0 ? 204 : 400; });
  const fs::path token = home_.dir() / "token";
  std::ofstream(token) << "s3cret\n";
  const std::string url = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/api/v1/write";
  fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto set = run({"fleet", "set", url, "--label", "team=qa", "--label", "instance=mac-7", "--bearer-token-file", token.string()});
  ASSERT_EQ(set.wait(), 0) << set.err();
  // A token others can read is said so, with the command that mends it.
  EXPECT_NE(set.out().find(token.string() + " can be read by other users: chmod 600 " + token.string() + "\n"), std::string::npos) << set.out();
  fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path store = home_.data_dir() / "remote_write.json";
  const std::string stored = kv::test::slurp(store);
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);  // the path is kept, not the secret
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto test = run({"fleet", "test"});
  EXPECT_EQ(test.wait(), 0) << test.err();
  ASSERT_EQ(receiver.bodies().size(), 1u);
  EXPECT_NE(receiver.heads()[0].find("Authorization: Bearer s3cret\r\n"), std::string::npos);
  const auto pushed = series_of(receiver.bodies()[0].second);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].labels, (std::map<std::string, std::string>{
                                  {"__name__", "kestoravin_fleet_test"}, {"instance", "mac-7"}, {"job", "kestoravin"}, {"team", "qa"}}));
  auto refused = run({"fleet", "test"});
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_NE(refused.err().find("Test sample not accepted: receiver answered 400 nope"), std::string::npos) << refused.err();

  auto status = run({"fleet", "status"});
  EXPECT_EQ(status.wait(), 0);
  for (const std::string& line : std::vector<std::string>{"  Status:       on\n", "  URL:          " + url + "\n",
                                 "  Labels:       instance=\"mac-7\", job=\"kestoravin\", team=\"qa\"\n", "  Interval:     60 s\n",
                                 "  Auth:         bearer token from " + token.string() + "\n", "  Queue:        empty\n",
                                 "  Sent:         0 sample set(s)\n", "  Dropped:      none\n", "  Last success: never\n"})
    EXPECT_NE(status.out().find(line), std::string::npos) << line << status.out();
  EXPECT_EQ(status.out().find("chmod"), std::string::npos) << status.out();

  auto off = run({"fleet", "off"});
  EXPECT_EQ(off.wait(), 0) << off.err();
  auto after = run({"fleet", "status"});
  EXPECT_EQ(after.wait(), 0);
  EXPECT_NE(after.out().find("  Status:       off\n"), std::string::npos) << after.out();
  auto test_off = run({"fleet", "test"});
  EXPECT_EQ(test_off.wait(), 1);
  EXPECT_EQ(receiver.bodies().size(), 2u);  // nothing more was sent
}

TEST_F(Fleet, TheShippedRulesAndDashboardPassPromtool) {
  const std::string promtool = installed("promtool");
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/bootstrap installs it)";
  const auto run_promtool = [&](const std::vector<std::string>& args, const std::string& tag) {
    std::vector<std::string> argv{promtool};
    argv.insert(argv.end(), args.begin(), args.end());
    kv::test::Spawned p(argv, home_.env(), home_.dir() / (tag + ".out"), home_.dir() / (tag + ".err"));
    const int rc = p.wait();
    return std::make_pair(rc, p.out() + p.err());
  };
  const fs::path rules = packaging() / "prometheus/kestoravin-rules.yml";
  auto [check_rc, check_out] = run_promtool({"check", "rules", rules.string()}, "check");
  EXPECT_EQ(check_rc, 0) << check_out;
  auto [test_rc, test_out] = run_promtool({"test", "rules", (packaging() / "prometheus/kestoravin-rules.test.yml").string()}, "test");
  EXPECT_EQ(test_rc, 0) << test_out;

  // Every query of the dashboard is valid PromQL: written out as recording rules for promtool,
  // with the dashboard's variables as a viewer would have them.
  const auto dash = kv::json::Generic::parse(kv::test::slurp(packaging() / "grafana/kestoravin.json"));
  // An input the import asks for must be one the panels use.
  for (const auto& input : dash.value("__inputs", kv::json::Generic::array()))
    EXPECT_NE(kv::test::slurp(packaging() / "grafana/kestoravin.json").find("${" + input["name"].get<std::string>() + "}"), std::string::npos)
        << input["name"];
  std::set<int> ids;
  std::string file = "groups:\n  - name: dashboard\n    rules:\n";
  std::size_t exprs = 0;
  for (const auto& panel : dash["panels"]) {
    EXPECT_TRUE(ids.insert(panel["id"].get<int>()).second) << panel["id"];
    for (const auto& t : panel["targets"]) {
      EXPECT_EQ(t["datasource"]["uid"], "${datasource}") << panel["title"];
      std::string expr = t["expr"];
      for (std::size_t at; (at = expr.find("$instance")) != std::string::npos;) expr.replace(at, 9, ".*");
      file += fmt::format("      - record: dashboard:panel{}:{}\n        expr: {}\n", panel["id"].get<int>(), ++exprs,
                          kv::json::compact(kv::json::Generic(expr)));
    }
  }
  EXPECT_GE(exprs, 8u);
  const fs::path as_rules = home_.dir() / "dashboard-rules.yml";
  std::ofstream(as_rules) << file;
  auto [dash_rc, dash_out] = run_promtool({"check", "rules", as_rules.string()}, "dash");
  EXPECT_EQ(dash_rc, 0) << dash_out << file;
}
