/*
 * Follows metrics on their way to a remote-write receiver: families are encoded as a WriteRequest,
 * compressed, queued on disk by hour, read back oldest first and handed to a sender whose outcome
 * decides whether entries stay or go. The encoding tests let protoc decode the bytes
 * independently, and skip where it is not installed. The queue tests share state through files in
 * a temporary directory, where the saved sent_through_ms marks how far delivery has come. Delivery
 * runs against a scripted sender, so no network is needed.
 */
#include "fleet/fleet.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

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
  // 429 is the 4xx answer here that is retried, like the 5xx ones. The other 4xx answers would
  // refuse the same body again, and retrying it would hold up the entries behind it.
  const std::pair<long, K> cases[] = {{200, K::Sent}, {204, K::Sent}, {500, K::Retry}, {503, K::Retry}, {429, K::Retry},
                                      {400, K::Drop}, {401, K::Drop}, {404, K::Drop}, {413, K::Drop}};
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
  // Four entries over three hours, so three segment files: two entries in the first, one in each
  // of the others.
  for (std::int64_t t : {kT0 + 1000, kT0 + 61000, kT0 + kHour + 5000, kT0 + 2 * kHour}) ASSERT_TRUE(q.append(t, binary + std::to_string(t)));
  // The append reports success although nothing is stored, so a repeated or late timestamp is not
  // an error to the caller.
  ASSERT_TRUE(q.append(kT0 + 61000, "older than the newest: ignored"));
  auto all = q.oldest(10);
  EXPECT_EQ(times(all), (std::vector<std::int64_t>{kT0 + 1000, kT0 + 61000, kT0 + kHour + 5000, kT0 + 2 * kHour}));
  EXPECT_EQ(all[2].body, binary + std::to_string(kT0 + kHour + 5000));
  EXPECT_EQ(times(q.oldest(2)), (std::vector<std::int64_t>{kT0 + 1000, kT0 + 61000}));

  QueueState st;
  // The mark is inclusive: the entry at exactly kT0 + 61000 counts as delivered and is no longer
  // returned.
  st.sent_through_ms = kT0 + 61000;
  ASSERT_TRUE(q.save_state(st));
  EXPECT_EQ(times(q.oldest(10)), (std::vector<std::int64_t>{kT0 + kHour + 5000, kT0 + 2 * kHour}));
  const QueueInfo info = q.info();
  EXPECT_EQ(info.waiting, 2u);
  EXPECT_EQ(info.oldest_ms, kT0 + kHour + 5000);
  // A finished hour goes once all of it was delivered; nothing waiting is lost.
  EXPECT_EQ(q.trim(kT0 + 2 * kHour + 10), 0u);
  // Both entries of the first hour are delivered, yet the mark still lies inside that hour, so its
  // file stays. Moving the mark into the second hour is what releases it below.
  EXPECT_TRUE(fs::exists(tmp.path() / (std::to_string(kT0 / kHour) + ".q")));
  st.sent_through_ms = kT0 + kHour + 5000;
  ASSERT_TRUE(q.save_state(st));
  // The count is of what was lost undelivered, so it stays 0 even though this call removes the
  // first hour's file.
  EXPECT_EQ(q.trim(kT0 + 2 * kHour + 10), 0u);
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

TEST(FleetQueue, BoundedByAgeAndSizeOldestDroppedFirst) {
  TempDir tmp;
  const std::string body(1000, 'b');
  {
    // A line takes about 1356 bytes, as base64 turns 1000 bytes into 1336. Three lines make about
    // 4068 bytes and fit into 5000, four make about 5424 and do not, so seven of ten go. The
    // seven-day age limit is not reached.
    PushQueue q(tmp.path(), QueueLimits{7 * 24 * kHour, 5000});
    for (int h = 0; h < 10; ++h) ASSERT_TRUE(q.append(kT0 + h * kHour, body));
    // Ten segments of ~1.3 KB each against a 5 KB cap: the oldest go until it fits.
    EXPECT_EQ(q.trim(kT0 + 10 * kHour), 7u);
    EXPECT_EQ(q.oldest(100).front().timestamp_ms, kT0 + 7 * kHour);
    EXPECT_EQ(q.info().waiting, 3u);
  }
  {
    // A new queue on the same directory picks up the three entries left above. The size cap is now
    // far away, so age alone decides, and it is measured from the end of a segment's hour.
    PushQueue q(tmp.path(), QueueLimits{2 * kHour, 1 << 20});
    // Hours 7 and 8 ended more than two hours before this; hour 9 did not.
    EXPECT_EQ(q.trim(kT0 + 11 * kHour + 1), 2u);
    EXPECT_EQ(times(q.oldest(100)), (std::vector<std::int64_t>{kT0 + 9 * kHour}));
  }
}

TEST(FleetDeliver, RetryKeepsDropAdvancesAndCatchUpBatchesInOrder) {
  TempDir tmp;
  PushQueue q(tmp.path());
  // Thirteen entries are more than one request holds, so catching up takes two.
  for (int i = 0; i < 13; ++i)
    ASSERT_TRUE(q.append(kT0 + i * 1000, compress(encode_write_request({{"m", "gauge", "", {MetricSample{{}, double(i)}}}}, {}, kT0 + i * 1000))));
  std::vector<SendOutcome> script;
  std::vector<std::string> bodies;
  // Stands in for the network: it keeps each body and uses up one scripted outcome per call, so a
  // script needs at least as many outcomes as the pass makes requests.
  const Sender send = [&](const RemoteWriteConfig&, const std::string& body) {
    bodies.push_back(body);
    SendOutcome o = script.front();
    script.erase(script.begin());
    return o;
  };
  const RemoteWriteConfig config;

  script = {{SendOutcome::Kind::Retry, "receiver answered 503 busy"}};
  // A retry ends the pass after one request: nothing is marked as delivered, no log line is
  // written, and the error is kept in the state.
  PassResult r = deliver(q, config, send, 100);
  EXPECT_TRUE(r.retry);
  EXPECT_EQ(r.sent, 0u);
  EXPECT_TRUE(r.log.empty());
  EXPECT_EQ(q.info().waiting, 13u);
  EXPECT_EQ(q.state().last_error, "receiver answered 503 busy");

  // Catching up: ten entries in the first request, then the rest; one bad request is dropped
  // with one log line and the rest still go.
  script = {{SendOutcome::Kind::Drop, "receiver answered 400 out of order"}, {SendOutcome::Kind::Sent, ""}};
  r = deliver(q, config, send, 200);
  EXPECT_FALSE(r.retry);
  // A dropped batch moves the mark forward just as a sent one does; otherwise the refused entries
  // would block the three behind them.
  EXPECT_EQ(r.dropped, kEntriesPerRequest);
  EXPECT_EQ(r.sent, 13 - kEntriesPerRequest);
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_NE(r.log[0].find("receiver answered 400 out of order"), std::string::npos);
  EXPECT_EQ(q.info().waiting, 0u);
  // The time of the last success is the clock value given to deliver, here 200.
  EXPECT_EQ(q.state().last_success, 200u);
  // One body from the retried pass and two from the catch-up.
  ASSERT_EQ(bodies.size(), 3u);
  // The joined request is the ten WriteRequests' series, oldest first.
  auto joined = uncompress(bodies[1]);
  ASSERT_TRUE(joined);
  std::string expected;
  // Encoded protobuf messages can be joined by appending their bytes, as repeated fields add up.
  // The batch must therefore be uncompressed first, appended, and compressed again as a whole.
  for (int i = 0; i < 10; ++i) expected += *uncompress(compress(encode_write_request({{"m", "gauge", "", {MetricSample{{}, double(i)}}}}, {}, kT0 + i * 1000)));
  EXPECT_EQ(*joined, expected);

  // The script is empty, so a request made here would have no outcome to take; the unchanged body
  // count shows there was none.
  script = {};
  r = deliver(q, config, send, 300);  // nothing waits: nothing is sent
  EXPECT_EQ(bodies.size(), 3u);
}
