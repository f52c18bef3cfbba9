#include "fleet/fleet.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "support/files.hpp"
#include "util/exec.hpp"

using namespace kv::fleet;
using kv::server::MetricFamily;
using kv::server::MetricLabel;
using kv::server::MetricSample;
namespace fs = std::filesystem;

namespace {

using kv::test::TempDir;

// protoc's text form of a WriteRequest body (compressed), or why there is none.
std::string decoded(const std::string& compressed, const fs::path& dir) {
  // Each failure comes back as text instead of the decoded form, so the caller's comparison fails
  // and prints the reason.
  auto raw = uncompress(compressed);
  if (!raw) return "not snappy: " + raw.error();
  const fs::path file = dir / "body.bin";
  // The stream is a temporary, closed at the end of this statement; the bytes must be on disk
  // before protoc opens the file.
  std::ofstream(file, std::ios::binary) << *raw;
  // The shell is here for the input redirection, since a captured child gets an empty stdin. The
  // two paths arrive as $0 and $1, so spaces in them need no escaping.
  auto r = kv::exec::capture({"/bin/sh", "-c", "protoc --decode=prometheus.WriteRequest --proto_path=\"$0\" remote_write.proto < \"$1\"",
                              std::string(KV_FIXTURES) + "/proto", file.string()});
  if (!r || !r->exit.success()) return "protoc failed: " + (r ? r->err : r.error());
  return r->out;
}

bool have_protoc() { return kv::exec::run_ok({"protoc", "--version"}); }

// Covers a series without labels, a label value with a quote and a backslash that the text form
// must escape, and a sample of zero.
std::vector<MetricFamily> families() {
  return {
      {"kestoravin_score", "gauge", "", {MetricSample{{}, 81.5}}},
      {"kestoravin_process_cpu_percent",
       "gauge",
       "",
       {MetricSample{{{"name", "we\"ird\\ name"}}, 100}, MetricSample{{{"name", "zsh"}}, 0}}},
  };
}

}  // namespace

TEST(FleetEncoding, ProtocReadsBackTheWriteRequest) {
  if (!have_protoc()) GTEST_SKIP() << "protoc is not installed (Debian package protobuf-compiler; scripts/bootstrap installs it)";
  TempDir tmp;
  // An extra label that clashes with a series' own loses on that series; labels come sorted.
  const std::vector<MetricLabel> extra{{"instance", "mac-01"}, {"job", "kestoravin"}, {"name", "clash"}, {"team", "web"}};
  const std::string body = compress(encode_write_request(families(), extra, 1700000000500));
  // The extra name label shows up as "clash" on the score series, which has no name of its own,
  // while both process series keep theirs. Series stay in input order and share the one timestamp.
  EXPECT_EQ(decoded(body, tmp.path()),
            "timeseries {\n"
            "  labels {\n    name: \"__name__\"\n    value: \"kestoravin_score\"\n  }\n"
            "  labels {\n    name: \"instance\"\n    value: \"mac-01\"\n  }\n"
            "  labels {\n    name: \"job\"\n    value: \"kestoravin\"\n  }\n"
            "  labels {\n    name: \"name\"\n    value: \"clash\"\n  }\n"
            "  labels {\n    name: \"team\"\n    value: \"web\"\n  }\n"
            "  samples {\n    value: 81.5\n    timestamp: 1700000000500\n  }\n"
            "}\n"
            "timeseries {\n"
            "  labels {\n    name: \"__name__\"\n    value: \"kestoravin_process_cpu_percent\"\n  }\n"
            "  labels {\n    name: \"instance\"\n    value: \"mac-01\"\n  }\n"
            "  labels {\n    name: \"job\"\n    value: \"kestoravin\"\n  }\n"
            "  labels {\n    name: \"name\"\n    value: \"we\\\"ird\\\\ name\"\n  }\n"
            "  labels {\n    name: \"team\"\n    value: \"web\"\n  }\n"
            "  samples {\n    value: 100\n    timestamp: 1700000000500\n  }\n"
            "}\n"
            "timeseries {\n"
            "  labels {\n    name: \"__name__\"\n    value: \"kestoravin_process_cpu_percent\"\n  }\n"
            "  labels {\n    name: \"instance\"\n    value: \"mac-01\"\n  }\n"
            "  labels {\n    name: \"job\"\n    value: \"kestoravin\"\n  }\n"
            "  labels {\n    name: \"name\"\n    value: \"zsh\"\n  }\n"
            "  labels {\n    name: \"team\"\n    value: \"web\"\n  }\n"
            "  samples {\n    timestamp: 1700000000500\n  }\n"  // protoc leaves out a zero value
            "}\n");
}

TEST(FleetEncoding, LongStringsAndFarTimestampsKeepTheirLengths) {
  if (!have_protoc()) GTEST_SKIP() << "protoc is not installed";
  TempDir tmp;
  // Lengths past one varint byte (128, 16384) and a timestamp needing six bytes.
  const std::string long_value(20000, 'x');
  // -0.25 is exact in binary, so the decoded text can be compared literally.
  const std::vector<MetricFamily> f{{"m", "gauge", "", {MetricSample{{{"name", long_value}}, -0.25}}}};
  const std::string text = decoded(compress(encode_write_request(f, {}, 253402300799000)), tmp.path());
  // 20000 is above 16384, so the length prefix takes three varint bytes; a wrong prefix would cut
  // the value or break the decode. The message prints just the first 200 characters.
  EXPECT_NE(text.find("value: \"" + long_value + "\""), std::string::npos) << text.substr(0, 200);
  EXPECT_NE(text.find("value: -0.25\n    timestamp: 253402300799000\n"), std::string::npos) << text.substr(0, 200);
}

TEST(FleetSend, ReplyStatusesDecideRetryOrDrop) {
  using K = SendOutcome::Kind;
  // Refusals of the address (credentials, path, a redirect left unfollowed) keep the samples.
  const std::pair<long, K> cases[] = {{200, K::Sent},  {204, K::Sent},  {500, K::Retry}, {503, K::Retry}, {429, K::Retry},
                                      {307, K::Retry}, {401, K::Retry}, {403, K::Retry}, {404, K::Retry}, {400, K::Drop},
                                      {409, K::Drop},  {413, K::Drop},  {422, K::Drop}};
  for (const auto& [status, want] : cases) EXPECT_EQ(classify_status(status), want) << status;
}

TEST(FleetConfig, LabelNames) {
  for (const char* ok : {"team", "instance", "job", "_x", "Team_2"}) EXPECT_FALSE(invalid_label_name(ok)) << ok;
  // The bad names include some that are well formed: "name" and "component" are refused as such,
  // and so is a leading double underscore, while the single one in "_x" passes.
  for (const char* bad : {"", "2team", "te-am", "__name__", "__x", "name", "component", "tëam"}) EXPECT_TRUE(invalid_label_name(bad)) << bad;
  RemoteWriteConfig c;
  c.labels = {{"team", "web"}, {"instance", "mac-01"}};
  const auto labels = push_labels(c, "host.local");
  // Two labels come from the settings and job is added; the host name is not added as a second
  // instance.
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(labels[0].name + "=" + labels[0].value, "instance=mac-01");  // the settings' instance wins
  EXPECT_EQ(labels[1].name + "=" + labels[1].value, "job=kestoravin");
  // Without an instance in the settings, the host name passed in takes its place, and sorting puts
  // it ahead of job.
  EXPECT_EQ(push_labels(RemoteWriteConfig{}, "host.local")[0].value, "host.local");
}

namespace {

constexpr std::int64_t kHour = 3'600'000;
// Integer division drops the part hour: 1700000000000 / 3600000 gives 472222, so kT0 is
// 1699999200000 and its segment file is 472222.q.
constexpr std::int64_t kT0 = 1'700'000'000'000 / kHour * kHour;  // the start of an hour

std::vector<std::int64_t> times(const std::vector<QueueEntry>& entries) {
  std::vector<std::int64_t> out;
  for (const auto& e : entries) out.push_back(e.timestamp_ms);
  return out;
}

}  // namespace

TEST(FleetQueue, OldestFirstAcrossSegmentsAndNothingTwice) {
  TempDir tmp;
  PushQueue q(tmp.path());
  // Bodies with newlines and every byte value survive the line format.
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  for (std::int64_t t : {kT0 + 1000, kT0 + 61000, kT0 + kHour + 5000, kT0 + 2 * kHour}) ASSERT_TRUE(q.append(t, binary + std::to_string(t)));
  ASSERT_TRUE(q.append(kT0 + 61000, "older than the newest: ignored"));
  auto all = q.oldest(10);
  EXPECT_EQ(times(all), (std::vector<std::int64_t>{kT0 + 1000, kT0 + 61000, kT0 + kHour + 5000, kT0 + 2 * kHour}));
  EXPECT_EQ(all[2].body, binary + std::to_string(kT0 + kHour + 5000));
  EXPECT_EQ(times(q.oldest(2)), (std::vector<std::int64_t>{kT0 + 1000, kT0 + 61000}));

  QueueState st;
  st.sent_through_ms = kT0 + 61000;
  ASSERT_TRUE(q.save_state(st));
  EXPECT_EQ(times(q.oldest(10)), (std::vector<std::int64_t>{kT0 + kHour + 5000, kT0 + 2 * kHour}));
  const QueueInfo info = q.info();
  EXPECT_EQ(info.waiting, 2u);
  EXPECT_EQ(info.oldest_ms, kT0 + kHour + 5000);
  // A finished hour goes once all of it was delivered; nothing waiting is lost.
  EXPECT_EQ(q.trim(kT0 + 2 * kHour + 10).too_old + q.trim(kT0 + 2 * kHour + 10).queue_full, 0u);
  EXPECT_TRUE(fs::exists(tmp.path() / (std::to_string(kT0 / kHour) + ".q")));
  st.sent_through_ms = kT0 + kHour + 5000;
  ASSERT_TRUE(q.save_state(st));
  const auto trimmed = q.trim(kT0 + 2 * kHour + 10);
  EXPECT_EQ(trimmed.too_old + trimmed.queue_full, 0u);
  EXPECT_FALSE(fs::exists(tmp.path() / (std::to_string(kT0 / kHour) + ".q")));
  EXPECT_TRUE(fs::exists(tmp.path() / (std::to_string(kT0 / kHour + 1) + ".q")));
  EXPECT_EQ(times(q.oldest(10)), (std::vector<std::int64_t>{kT0 + 2 * kHour}));
}

TEST(FleetQueue, ATornLastLineIsSkippedAndTheNextAppendStartsAfreshLine) {
  TempDir tmp;
  PushQueue q(tmp.path());
  ASSERT_TRUE(q.append(kT0 + 1000, "first"));
  const fs::path seg = tmp.path() / (std::to_string(kT0 / kHour) + ".q");
  // A crash mid-line: "foobar" was being written; what is there is whole base64, but short.
  std::ofstream(seg, std::ios::app) << (kT0 + 2000) << " 6 Zm9v";
  EXPECT_EQ(times(q.oldest(10)), (std::vector<std::int64_t>{kT0 + 1000}));
  // The torn line has no newline. Unless the append starts a new line first, "third" would be
  // glued to the fragment and lost with it.
  ASSERT_TRUE(q.append(kT0 + 3000, "third"));
  const auto entries = q.oldest(10);
  EXPECT_EQ(times(entries), (std::vector<std::int64_t>{kT0 + 1000, kT0 + 3000}));
  EXPECT_EQ(entries.back().body, "third");
}

TEST(FleetQueue, BoundedByAgeAndSizeOldestDroppedFirstAndCountedByReason) {
  TempDir tmp;
  const std::string body(1000, 'b');
  {
    PushQueue q(tmp.path(), QueueLimits{7 * 24 * kHour, 5000});
    for (int h = 0; h < 10; ++h) ASSERT_TRUE(q.append(kT0 + h * kHour, body));
    // Ten segments of ~1.3 KB each against a 5 KB cap: the oldest go until it fits, blamed on the size.
    const auto t = q.trim(kT0 + 10 * kHour);
    EXPECT_EQ(t.queue_full, 7u);
    EXPECT_EQ(t.too_old, 0u);
    EXPECT_EQ(q.oldest(100).front().timestamp_ms, kT0 + 7 * kHour);
    EXPECT_EQ(q.info().waiting, 3u);
  }
  {
    PushQueue q(tmp.path(), QueueLimits{2 * kHour, 1 << 20});
    // Hours 7 and 8 ended more than two hours before this; hour 9 did not.
    const auto t = q.trim(kT0 + 11 * kHour + 1);
    EXPECT_EQ(t.too_old, 2u);
    EXPECT_EQ(t.queue_full, 0u);
    EXPECT_EQ(times(q.oldest(100)), (std::vector<std::int64_t>{kT0 + 9 * kHour}));
    // The counts are in the state, with the mark past what went: nothing is counted twice.
    EXPECT_EQ(q.state().counts.queue_full, 7u);
    EXPECT_EQ(q.state().counts.too_old, 2u);
    EXPECT_EQ(q.trim(kT0 + 11 * kHour + 1).too_old, 0u);
    EXPECT_EQ(q.state().counts.too_old, 2u);
  }
}

TEST(FleetQueue, ACrashBetweenCountingAndRemovingCountsNothingTwice) {
  TempDir tmp;
  PushQueue q(tmp.path(), QueueLimits{2 * kHour, 1 << 20});
  for (int h = 0; h < 4; ++h) ASSERT_TRUE(q.append(kT0 + h * kHour, "x"));
  // As if the counts had been saved and the process ended before the files went.
  QueueState st;
  st.sent_through_ms = kT0 + 2 * kHour - 1;
  st.counts.too_old = 2;
  ASSERT_TRUE(q.save_state(st));
  const auto t = q.trim(kT0 + 4 * kHour + 1);
  EXPECT_EQ(t.too_old + t.queue_full, 0u);
  EXPECT_EQ(q.state().counts.too_old, 2u);
  EXPECT_FALSE(fs::exists(tmp.path() / (std::to_string(kT0 / kHour) + ".q")));
  EXPECT_EQ(q.info().waiting, 2u);
}


namespace {

// A receiver that stores the way a TSDB does: a request is stored whole or not at all, and it is
// refused when any of its samples is older than the newest stored one (out of order) or older
// than the bound (out of bounds). A sample at the newest stored time is a harmless repeat.
// Entries are numbered by time; each body is the raw WriteRequests of its entries, one length each.
struct Tsdb {
  std::vector<std::string> raw;  // entry i's WriteRequest
  std::multiset<int> stored;
  int newest = -1;
  int bound = 0;           // entries before this are out of bounds
  int stores_then_times_out = -1;  // the request number that is stored but gets no answer
  int requests = 0;
  std::vector<std::vector<int>> seen;

  std::vector<int> entries_in(const std::string& body) const {
    std::vector<int> out;
    const auto flat = uncompress(body);
    const std::size_t n = raw.front().size();
    for (std::size_t at = 0; flat && at + n <= flat->size(); at += n)
      for (std::size_t i = 0; i < raw.size(); ++i)
        if (flat->compare(at, n, raw[i]) == 0) out.push_back(static_cast<int>(i));
    return out;
  }
  SendOutcome take(const std::string& body) {
    const auto in = entries_in(body);
    seen.push_back(in);
    const int n = requests++;
    for (int i : in) {
      if (i < bound) return {SendOutcome::Kind::Drop, "receiver answered 400 out of bounds"};
      if (i < newest) return {SendOutcome::Kind::Drop, "receiver answered 400 out of order sample"};
    }
    for (int i : in)
      if (i > newest) stored.insert(i), newest = i;
    if (n == stores_then_times_out) return {SendOutcome::Kind::Retry, "request failed: Operation timed out"};
    return {};
  }
};

struct DeliverFixture {
  TempDir tmp;
  PushQueue q{tmp.path()};
  Tsdb db;
  Sender send = [this](const RemoteWriteConfig&, const std::string& body) { return db.take(body); };

  explicit DeliverFixture(int entries) {
    for (int i = 0; i < entries; ++i) {
      const std::int64_t ts = kT0 + i * 1000;
      db.raw.push_back(encode_write_request({{"m", "gauge", "", {MetricSample{{}, double(i)}}}}, {}, ts));
      EXPECT_TRUE(q.append(ts, compress(db.raw.back())));
    }
  }
  // Passes until nothing waits, as the pusher makes them.
  void drain(std::size_t max_requests = 64) {
    for (int pass = 0; pass < 100 && q.info().waiting; ++pass) deliver(q, RemoteWriteConfig{}, send, 100 + pass, max_requests);
  }
  void expect_each_stored_once(int from, int to) {
    for (int i = from; i < to; ++i) EXPECT_EQ(db.stored.count(i), 1u) << i;
  }
};

}  // namespace

TEST(FleetDeliver, ABatchStoredWithoutAnAnswerIsSentAgainAloneAndNothingNewerIsLost) {
  DeliverFixture f(13);
  f.db.stores_then_times_out = 0;
  PassResult r = deliver(f.q, RemoteWriteConfig{}, f.send, 100);
  EXPECT_TRUE(r.retry);
  EXPECT_EQ(f.q.state().last_error, "request failed: Operation timed out");
  EXPECT_EQ(f.q.info().waiting, 13u);
  EXPECT_EQ(f.q.state().unsure_through_ms, kT0 + 9000);

  r = deliver(f.q, RemoteWriteConfig{}, f.send, 200);
  EXPECT_FALSE(r.retry);
  // The ten unsure ones one by one (the last a harmless repeat), then the rest together.
  ASSERT_EQ(f.db.seen.size(), 12u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(f.db.seen[1 + i], std::vector<int>{i});
  EXPECT_EQ(f.db.seen[11], (std::vector<int>{10, 11, 12}));
  f.expect_each_stored_once(0, 13);
  const auto c = f.q.state().counts;
  EXPECT_EQ(c.resend_refused, 9u);
  EXPECT_EQ(c.sent, 4u);
  EXPECT_EQ(c.sent + c.resend_refused + c.refused, 13u);
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_NE(r.log[0].find("9 sample set(s) refused when sent again after a send that got no answer"), std::string::npos) << r.log[0];
  EXPECT_EQ(f.q.info().waiting, 0u);
}

TEST(FleetDeliver, ARefusedBatchIsSplitAndOnlyWhatIsRefusedAloneIsDropped) {
  // The three oldest are out of bounds; passes of three requests at most, as after a long outage.
  DeliverFixture f(13);
  f.db.bound = 3;
  f.drain(3);
  f.expect_each_stored_once(3, 13);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.db.stored.count(i), 0u);
  const auto c = f.q.state().counts;
  EXPECT_EQ(c.refused, 3u);
  EXPECT_EQ(c.sent, 10u);
  EXPECT_EQ(c.resend_refused, 0u);
}

TEST(FleetDeliver, AfterARestartTheBatchThatWasInFlightIsSentAloneFirst) {
  DeliverFixture f(13);
  // The last process sent entries 0-9, which the receiver stored, and ended before the answer.
  const Sender ends_inside = [&](const RemoteWriteConfig&, const std::string& body) {
    f.db.take(body);
    throw std::runtime_error("the process ends here");
    return SendOutcome{};
  };
  EXPECT_THROW(deliver(f.q, RemoteWriteConfig{}, ends_inside, 100), std::runtime_error);
  PushQueue again(f.tmp.path());
  const PassResult r = deliver(again, RemoteWriteConfig{}, f.send, 100);
  EXPECT_FALSE(r.retry);
  f.expect_each_stored_once(0, 13);
  EXPECT_EQ(f.db.seen.back(), (std::vector<int>{10, 11, 12}));
  // Only the request that was in flight goes one by one.
  ASSERT_EQ(f.db.seen.size(), 1u + 10u + 1u);
  EXPECT_EQ(f.db.seen[1], std::vector<int>{0});
  const auto c = f.q.state().counts;
  EXPECT_EQ(c.resend_refused, 9u);
  EXPECT_EQ(c.sent, 4u);
}

TEST(FleetDeliver, ARetryKeepsEverythingAndAnEmptyQueueSendsNothing) {
  DeliverFixture f(2);
  const Sender busy = [](const RemoteWriteConfig&, const std::string&) {
    return SendOutcome{SendOutcome::Kind::Retry, "receiver answered 503 busy"};
  };
  const PassResult r = deliver(f.q, RemoteWriteConfig{}, busy, 100);
  EXPECT_TRUE(r.retry);
  EXPECT_EQ(r.sent + r.dropped, 0u);
  EXPECT_TRUE(r.log.empty());
  EXPECT_EQ(f.q.info().waiting, 2u);
  EXPECT_EQ(f.q.state().last_error_at, 100u);
  f.drain();
  f.expect_each_stored_once(0, 2);
  const auto seen = f.db.seen.size();
  EXPECT_TRUE(deliver(f.q, RemoteWriteConfig{}, f.send, 300).drained);
  EXPECT_EQ(f.db.seen.size(), seen);
}

TEST(FleetPusher, CountsEverySetTakenAndNamesTheLimitThatDropped) {
  TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  RemoteWriteConfig c;
  c.enabled = true;
  c.url = "http://127.0.0.1:9/api/v1/write";
  ASSERT_TRUE(save_config(c));
  // The queue keeps two hours at most.
  bool away = true;
  const Sender send = [&](const RemoteWriteConfig&, const std::string&) {
    return away ? SendOutcome{SendOutcome::Kind::Retry, "request failed: Connection refused"} : SendOutcome{};
  };
  std::int64_t sample_ms = kT0;
  Pusher pusher(PushQueue(home.path() / "queue", QueueLimits{2 * kHour, 64 << 20}), send,
                [&]() -> std::optional<Sampled> { return Sampled{sample_ms, {{"m", "gauge", "", {MetricSample{{}, 1}}}}}; }, "host",
                std::chrono::milliseconds(60'000));
  const auto start = std::chrono::steady_clock::time_point{};
  auto now = start;
  std::size_t taken = 0;
  const auto step = [&](std::int64_t wall_ms) { (void)pusher.step(now, wall_ms); };
  // An hour of samples a minute apart while the receiver is away, then three hours of silence
  // (the machine asleep), then the receiver is back.
  for (int i = 0; i < 60; ++i, sample_ms += 60'000, ++taken) {
    now = start + std::chrono::minutes(i);
    step(sample_ms);
    now += std::chrono::seconds(2);
    step(sample_ms);  // a retry in between
    const auto counts = pusher.counts();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->sent + counts->queued + counts->refused + counts->resend_refused + counts->too_old + counts->queue_full, taken + 1)
        << i;
  }
  sample_ms += 3 * kHour;
  now = start + std::chrono::hours(4);
  away = false;
  step(sample_ms);
  ++taken;
  const auto counts = pusher.counts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->sent + counts->queued + counts->too_old + counts->queue_full + counts->refused + counts->resend_refused, taken);
  EXPECT_GT(counts->too_old, 0u);
  EXPECT_EQ(counts->queue_full, 0u);
  EXPECT_EQ(counts->queued, 0u);
  bool named = false;
  for (const auto& line : pusher.take_log()) {
    EXPECT_EQ(line.find("queue is full"), std::string::npos) << line;
    named |= line.find("dropped: older than the queue keeps (2 hours)") != std::string::npos;
  }
  EXPECT_TRUE(named);
  // Off: nothing to count.
  c.enabled = false;
  ASSERT_TRUE(save_config(c));
  now += std::chrono::minutes(1);
  step(sample_ms + 60'000);
  EXPECT_FALSE(pusher.counts());
}
