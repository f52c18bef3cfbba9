#include "history/cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "history/day_data.hpp"
#include "history/day_reader.hpp"
#include "history/queries.hpp"
#include "history/range_reply.hpp"
#include "history_fixture.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using namespace kv::history;

namespace {

using kv::test::slurp;
using kv::test::TempDir;
using kv::test::write_file;

const char* kNames[] = {"node", "Node", "clangd", "éclair", "kernel_task", "x", "we\"ird", "Code Helper (Plugin)"};

AggPoint random_point(std::mt19937& rng, double ts) {
  std::uniform_real_distribution<float> pct(0, 120);
  AggPoint p;
  p.ts = ts;
  p.cpu = pct(rng) / 1.2f;  // the machine's share stays within 100 %; a process may use more than a core
  p.mem = pct(rng) / 2;
  p.mem_used = rng() % (16ULL << 30);
  p.mem_total = 16ULL << 30;
  if (rng() % 3 == 0) p.gpu = pct(rng) / 1.2f;  // a machine with a GPU that says its use
  // Minutes with a sample count and (0: older files) without; from the time, so the draws stay put.
  p.samples = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts) % 21);
  const int n = static_cast<int>(rng() % 17);
  for (int i = 0; i < n; ++i) {
    ProcPoint pp{Name::of(kNames[rng() % 8]), pct(rng), rng() % (4ULL << 30)};
    // Disk, network and GPU: unknown, whole numbers (as minutes are written), fractions, or 0.
    for (float& r : pp.io) {
      switch (rng() % 4) {
        case 0: break;
        case 1: r = static_cast<float>(rng() % 200'000'000); break;
        case 2: r = pct(rng) * 1000.25f; break;
        case 3: r = 0; break;
      }
    }
    p.procs.push_back(pp);
  }
  return p;
}

// Today's day file with n points a minute apart ending a minute before now.
std::string day_text(std::mt19937& rng, double now, int n) {
  std::string out;
  for (int i = n; i >= 1; --i) out += serialize_point(random_point(rng, now - 60.0 * i)) + "\n";
  return out;
}

bool same_point(const AggPoint& a, const AggPoint& b) {
  if (a.procs.size() != b.procs.size()) return false;
  for (std::size_t i = 0; i < a.procs.size(); ++i)
    if (!(a.procs[i].n == b.procs[i].n) || std::memcmp(&a.procs[i].cpu, &b.procs[i].cpu, 4) || a.procs[i].mem != b.procs[i].mem ||
        std::memcmp(a.procs[i].io.data(), b.procs[i].io.data(), sizeof(IoRates)))
      return false;
  return std::memcmp(&a.ts, &b.ts, 8) == 0 && std::memcmp(&a.cpu, &b.cpu, 4) == 0 && std::memcmp(&a.mem, &b.mem, 4) == 0 &&
         a.mem_used == b.mem_used && a.mem_total == b.mem_total && std::memcmp(&a.gpu, &b.gpu, 4) == 0;
}

// The fast reader must decide every line exactly as the reference parser does.
void expect_same_reading(std::string_view line) {
  PointTable t;
  const bool fast = parse_line_into(line, t);
  const auto ref = parse_point(line);
  ASSERT_EQ(fast, ref.has_value()) << line;
  if (fast) {
    ASSERT_EQ(t.points.size(), 1u);
    EXPECT_TRUE(same_point(t.expand(t.points[0]), *ref)) << line;
  }
}

using UtcClockTest = kv::test::UtcClock;

}  // namespace

TEST(DayReading, FastReaderAgreesWithTheReferenceParser) {
  std::vector<std::string> lines;
  for (const auto& e : fs::directory_iterator(fs::path(KV_FIXTURES) / "history" / "days")) {
    std::istringstream in(slurp(e.path()));
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(l);
    }
  }
  for (const char* l : {
           R"({"ts":1e308,"cpu":1e300,"mem":-0,"mem_used":18446744073709551615,"mem_total":0,"procs":[]})",
           R"({"ts":1,"cpu":2,"mem":3,"mem_used":18446744073709551616,"mem_total":1,"procs":[]})",
           R"({"ts":1,"cpu":2,"mem":3,"mem_used":01,"mem_total":1,"procs":[]})",
           R"({"ts":1,"cpu":2,"mem":3,"mem_used":1,"mem_total":1,"procs":[]}   )",
           "\t{\"ts\":1,\"cpu\":2,\"mem\":3,\"mem_used\":1,\"mem_total\":1,\"procs\":[]}",
           R"({"ts":1,"cpu":2,"mem":3,"mem_used":1,"mem_total":1,"procs":[{"n":"a","cpu":1,"mem":2,"n":"b"}]})",
           R"({"ts":1,"cpu":2,"mem":3,"mem_used":1,"mem_total":1,"procs":[{"n":"\u0000","cpu":1,"mem":2}]})",
           R"({"ts":1,"cpu":2,"mem":3,"mem_used":1,"mem_total":1,"procs":[{"n":"\udc00","cpu":1,"mem":2}]})",
           R"({"ts":1,"cpu":2,"mem":3,"mem_used":1,"mem_total":1,"procs":{}})",
           R"({"ts":4.9406564584124654e-324,"cpu":1.17549435e-38,"mem":3.4028235e38,"mem_used":1,"mem_total":1,"procs":[]})",
           R"({"ts":0.1e1,"cpu":2E-1,"mem":123456789012345678901234567890,"mem_used":1,"mem_total":1,"procs":[]})",
           R"([{"ts":1,"cpu":2,"mem":3,"mem_used":1,"mem_total":1,"procs":[]}])",
       })
    lines.emplace_back(l);
  std::mt19937 rng(7);
  const std::size_t real = lines.size();
  // Damage real lines the ways files get damaged: cut anywhere, a byte changed or lost.
  for (int i = 0; i < 20000; ++i) {
    std::string l = lines[rng() % real];
    if (l.empty()) continue;
    switch (rng() % 3) {
      case 0: l.resize(rng() % l.size()); break;
      case 1: l[rng() % l.size()] = "{}[]\",:0-9eE.\\ \x01\xff"[rng() % 18]; break;
      case 2: l.erase(rng() % l.size(), 1); break;
    }
    lines.push_back(std::move(l));
  }
  for (const auto& l : lines) expect_same_reading(l);

  // The lines this program writes are decided by the fast reader alone.
  PointTable t;
  const std::uint64_t before = reference_reads();
  std::mt19937 gen(1);
  for (int i = 0; i < 100; ++i) {
    AggPoint p = random_point(gen, 1.7e9 + i);
    std::erase_if(p.procs, [](const ProcPoint& pp) { return pp.n.view().find('"') != std::string_view::npos; });  // escaped
    ASSERT_TRUE(parse_line_into(serialize_point(p), t));
  }
  EXPECT_EQ(reference_reads(), before);
}

// Lines with and without disk and network, and lines whose rates make them no point, read the
// same by both parsers, from JSON and from the finished day's binary form; buckets carry means.
TEST_F(UtcClockTest, DiskAndNetworkInDayLinesAndBuckets) {
  const fs::path fixture = fs::path(KV_FIXTURES) / "history" / "io" / "2026-03-30.jsonl";
  std::istringstream in(slurp(fixture));
  std::size_t points = 0;
  for (std::string l; std::getline(in, l);) {
    expect_same_reading(l);
    points += parse_point(l).has_value();
  }
  EXPECT_EQ(points, 4u);  // a negative rate, a null and a repeated key are no points

  TempDir dir;
  fs::copy_file(fixture, dir.path() / fixture.filename());
  const double now = kv::test::kHistoryNow;
  HistoryCache from_json, from_binary;
  const std::string body = *from_json.history_body(dir.path(), "3d", now);
  EXPECT_EQ(*from_binary.history_body(dir.path(), "3d", now), body);
  EXPECT_EQ(from_binary.stats().binary_reads, 1u);
  const auto j = kv::json::Generic::parse(body);
  ASSERT_EQ(j["points"].size(), 2u) << body;
  // The first three minutes are one bucket: rsync wrote 0 (no key), 3000 and 6000 bytes/s.
  const auto& procs = j["points"][0]["procs"];
  ASSERT_EQ(procs.size(), 2u) << body;
  EXPECT_EQ(procs[0]["name"], "cc");
  EXPECT_EQ(procs[0]["disk_read"], 0.0);
  EXPECT_EQ(procs[0]["disk_write"], 0.0);
  EXPECT_FALSE(procs[0].contains("net_receive"));
  EXPECT_EQ(procs[1]["name"], "rsync");
  EXPECT_EQ(procs[1]["disk_write"], 3000.0);
  EXPECT_EQ(procs[1]["disk_read"], 100.0);
  EXPECT_NEAR(procs[1]["net_receive"].get<double>(), 10.0 / 3, 1e-4);
  EXPECT_NEAR(procs[1]["net_send"].get<double>(), 32.5 / 3, 1e-4);
  EXPECT_EQ(j["points"][1]["procs"][0]["net_send"], 1000.0);
  EXPECT_FALSE(j["points"][1]["procs"][0].contains("disk_write"));
  // Minute buckets: a line without the keys has none in the reply.
  const auto minutes = kv::json::Generic::parse(*from_json.history_body(dir.path(), "1d", now));
  ASSERT_EQ(minutes["points"].size(), 4u);
  for (const auto& e : minutes["points"][0]["procs"]) EXPECT_FALSE(e.contains("disk_write")) << e;
  EXPECT_EQ(minutes["points"][2]["procs"][1]["disk_write"], 6000.0);
  const auto rsync = kv::json::Generic::parse(from_json.process_body(dir.path(), "RSYNC", "3d", now));
  EXPECT_EQ(rsync["points"][0]["disk_write"], 3000.0);
}

TEST(RangeReplies, CompactEngineMatchesTheReferenceMerge) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    // Two "files" whose points interleave, with gaps, equal stamps and a window edge inside.
    std::vector<AggPoint> a, b;
    double ts = 1000;
    for (int i = 0; i < 300; ++i) {
      ts += (rng() % 10 == 0) ? 5000 : 20 + rng() % 90;
      (rng() % 3 ? a : b).push_back(random_point(rng, ts));
      if (rng() % 25 == 0) (rng() % 2 ? a : b).push_back(random_point(rng, ts));
    }
    PointTable ta, tb;
    for (const auto& p : a) ta.add(p);
    for (const auto& p : b) tb.add(p);
    const double oldest = 1000 + static_cast<double>(rng() % 20000);
    const double width = std::vector<double>{60, 180, 300, 900, 1800}[rng() % 5];
    std::vector<AggPoint> ref;
    for (const auto* v : {&a, &b})
      for (const auto& p : *v)
        if (p.ts >= oldest) ref.push_back(p);
    std::stable_sort(ref.begin(), ref.end(), [](const AggPoint& x, const AggPoint& y) { return x.ts < y.ts; });
    const auto ref_buckets = bucket_points(ref, width);
    const PointTable* tables[] = {&ta, &tb};
    const std::string want = kv::json::compact(history_reply(ref_buckets));
    // Shared by threads, bucketed in runs and written in runs, it is the same reply.
    for (const std::size_t parts : {1, 3}) {
      WindowEdge edge{};
      const PointTable buckets = bucket_tables(tables, oldest, width, edge, parts);
      ASSERT_EQ(history_json(buckets, parts), want) << round << " in " << parts;
      ASSERT_EQ(history_json(buckets, 4 - parts), want) << round << " written in " << 4 - parts;
      ASSERT_EQ(process_json("NODE", buckets), kv::json::compact(process_history_reply("NODE", ref_buckets))) << round;
    }
  }
}

// Days are bucketed one at a time, oldest first, when their points follow each other in time;
// otherwise (a clock set back, a point of the same time in two days) all of them together in
// time order, newer day first at equal times, as the reference sort puts them.
TEST(HistoryCacheTest, DaysOutOfTimeOrderAnswerAsSorted) {
  const double now = 1.8e9;
  struct Case {
    const char* what;
    double yesterday_last;  // seconds before now of yesterday's last point
  };
  for (const Case c : {Case{"in order", 86400}, Case{"clock set back", 1800}, Case{"same time", 3000}}) {
    TempDir dir;
    std::mt19937 rng(31);
    std::vector<AggPoint> today, yesterday;
    for (int i = 50; i >= 1; --i) today.push_back(random_point(rng, now - 60.0 * i));  // the last 50 minutes
    for (int i = 40; i >= 0; --i) yesterday.push_back(random_point(rng, now - c.yesterday_last - 60.0 * i));
    std::string text;
    for (const auto& p : today) text += serialize_point(p) + "\n";
    write_file(dir.path() / day_file_name(static_cast<std::time_t>(now)), text);
    text.clear();
    for (const auto& p : yesterday) text += serialize_point(p) + "\n";
    write_file(dir.path() / day_file_name_back(static_cast<std::time_t>(now), 1), text);

    std::vector<AggPoint> ref = today;
    ref.insert(ref.end(), yesterday.begin(), yesterday.end());
    std::stable_sort(ref.begin(), ref.end(), [](const AggPoint& a, const AggPoint& b) { return a.ts < b.ts; });
    EXPECT_EQ(*HistoryCache().history_body(dir.path(), "3d", now), kv::json::compact(history_reply(bucket_points(ref, 180))))
        << c.what;
  }
}

// A month of finished days is not kept resident: those parsed from their lines are held up to the
// cache's budget, the newest first, and the others are read again from their binary forms for
// the next range, with the answer of the reference merge over the lines.
TEST(HistoryCacheTest, FinishedDaysPastTheBudgetAreReadAgainNotHeld) {
  TempDir dir, copy;
  const double now = 1.8e9;
  std::mt19937 rng(41);
  std::vector<AggPoint> all;
  // Seven finished days, the oldest starting right at the week's edge.
  for (int d = 1; d <= 7; ++d) {
    std::string text;
    for (int k = 0; k < 200; ++k) {
      all.push_back(random_point(rng, now - d * 86400.0 + k * 60.0));
      text += serialize_point(all.back()) + "\n";
    }
    const std::string name = day_file_name_back(static_cast<std::time_t>(now), d);
    write_file(dir.path() / name, text);
    write_file(copy.path() / name, text);
  }
  const std::size_t one_day = [&] {
    HistoryCache probe;
    probe.history_body(copy.path(), "1d", now);  // yesterday alone, parsed
    return probe.stats().day_bytes;
  }();
  ASSERT_GT(one_day, 0u);
  HistoryCache cache(one_day * 7 / 2);
  cache.history_body(dir.path(), "7d", now);
  EXPECT_EQ(cache.stats().days, 3u);
  EXPECT_LE(cache.stats().day_bytes, one_day * 7 / 2);
  EXPECT_EQ(cache.cached_day_names().front(), day_file_name_back(static_cast<std::time_t>(now), 3)) << "the newest are held";

  // The window moves past the oldest point: the four days not held come from their forms.
  const auto reads = cache.stats().binary_reads;
  const auto moved = cache.history_body(dir.path(), "7d", now + 61);
  EXPECT_EQ(cache.stats().binary_reads, reads + 4);
  EXPECT_EQ(cache.stats().days, 3u);
  std::vector<AggPoint> window;
  for (const auto& p : all)
    if (p.ts >= now + 61 - 7 * 86400) window.push_back(p);
  std::stable_sort(window.begin(), window.end(), [](const AggPoint& a, const AggPoint& b) { return a.ts < b.ts; });
  EXPECT_TRUE(*moved == kv::json::compact(history_reply(bucket_points(window, 300))));
  // A cache that holds no finished day reads them all from their forms, to the same answer.
  HistoryCache none(0);
  EXPECT_TRUE(*none.history_body(dir.path(), "7d", now + 61) == *moved);
  EXPECT_EQ(none.stats().days, 0u);
  EXPECT_EQ(none.stats().binary_reads, 7u);
}

TEST(HistoryCacheTest, ADayRewrittenInPlaceIsReadAgain) {
  TempDir dir;
  std::mt19937 rng(3);
  const double now = 1.8e9;
  const fs::path file = dir.path() / day_file_name(static_cast<std::time_t>(now));
  const std::string before = day_text(rng, now, 50);
  write_file(file, before);
  HistoryCache cache;
  const std::string first = *cache.history_body(dir.path(), "30d", now);
  struct stat st0 {};
  ::stat(file.c_str(), &st0);

  // Same inode, same size, other figures: copied over the file, as cp does. (File times move in
  // clock ticks of a few milliseconds; a rewrite within the same tick cannot be told apart.)
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::string same_size = before;
  for (char& c : same_size)
    if (c == '7') c = '3';
  ASSERT_EQ(same_size.size(), before.size());
  write_file(file, same_size);
  // And later a longer rewrite: the old offset-keyed cache served it mixed.
  const std::string longer = day_text(rng, now, 200);
  struct stat st1 {};
  ::stat(file.c_str(), &st1);
  ASSERT_EQ(st0.st_ino, st1.st_ino);

  HistoryCache fresh;
  EXPECT_EQ(*cache.history_body(dir.path(), "30d", now), *fresh.history_body(dir.path(), "30d", now));
  EXPECT_NE(*cache.history_body(dir.path(), "30d", now), first);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  write_file(file, longer);
  HistoryCache fresh2;
  EXPECT_EQ(*cache.history_body(dir.path(), "30d", now), *fresh2.history_body(dir.path(), "30d", now));
  EXPECT_EQ(cache.load_points(dir.path(), 86400, now).size(), 200u);
}

TEST(HistoryCacheTest, RepeatedQueriesReuseTheReplyUntilSomethingChanges) {
  TempDir dir;
  std::mt19937 rng(5);
  const double now = 1.8e9;
  const fs::path today = dir.path() / day_file_name(static_cast<std::time_t>(now));
  write_file(today, day_text(rng, now, 30));
  write_file(dir.path() / day_file_name(static_cast<std::time_t>(now) - 86400), day_text(rng, now - 86400, 30));
  HistoryCache cache;
  const auto first = cache.history_body(dir.path(), "7d", now);
  EXPECT_EQ(cache.history_body(dir.path(), "7d", now + 1).get(), first.get());  // the same text, not rebuilt
  EXPECT_EQ(cache.stats().day_reads, 2u);
  // The window slides past yesterday's oldest point: a new reply, without reading any file again.
  const auto slid = cache.history_body(dir.path(), "7d", now + 6 * 86400 + 60);
  EXPECT_NE(slid.get(), first.get());
  EXPECT_EQ(cache.stats().day_reads, 2u);
  // An append to today's file is seen by the next query.
  std::ofstream(today, std::ios::app) << serialize_point(random_point(rng, now - 1)) << "\n";
  const auto appended = cache.history_body(dir.path(), "7d", now + 2);
  EXPECT_NE(*appended, *first);
  EXPECT_EQ(cache.stats().day_reads, 3u);  // today only
}

TEST(HistoryCacheTest, DaysAgeOutOfTheCache) {
  TempDir dir;
  std::mt19937 rng(9);
  const double now = 1.8e9;
  for (int d = 0; d <= 30; ++d)
    write_file(dir.path() / day_file_name(static_cast<std::time_t>(now) - d * 86400), day_text(rng, now - d * 86400, 5));
  HistoryCache cache;
  cache.history_body(dir.path(), "30d", now);
  EXPECT_EQ(cache.stats().days, 31u);
  const std::string oldest = day_file_name(static_cast<std::time_t>(now) - 30 * 86400);
  auto names = cache.cached_day_names();
  EXPECT_NE(std::find(names.begin(), names.end(), oldest), names.end());
  cache.history_body(dir.path(), "1d", now + 2 * 86400);
  names = cache.cached_day_names();
  EXPECT_EQ(std::find(names.begin(), names.end(), oldest), names.end());
  EXPECT_LT(cache.stats().days, 31u);
}

// Names cost memory only while something holds them: a day of 20 000 distinct names is held by
// its own table (the replies built from it hold no shared names), the points taken from it share
// the names only while they live, and once the day leaves the cache its names are gone with it.
TEST(HistoryCacheTest, ADaysNamesAreHeldByTheDayAndGoWithIt) {
  TempDir dir;
  const double now = 1.8e9;
  const std::string day = day_file_name_back(static_cast<std::time_t>(now), 1);
  constexpr std::size_t kLines = 2000, kPerLine = 10;
  std::string text;
  std::size_t name_bytes = 0;
  for (std::size_t i = 0; i < kLines; ++i) {
    std::mt19937 rng(static_cast<unsigned>(i));
    AggPoint p = random_point(rng, now - 86400 + static_cast<double>(i) * 30);
    p.procs.resize(kPerLine);
    for (std::size_t k = 0; k < kPerLine; ++k) {
      p.procs[k].n = Name::of("build step " + std::to_string(i * kPerLine + k) + std::string(40, '.'));
      name_bytes += p.procs[k].n.view().size();
    }
    text += serialize_point(p) + "\n";
  }
  write_file(dir.path() / day, text);

  const std::size_t held_before = live_names();
  HistoryCache cache;
  EXPECT_GT(cache.history_body(dir.path(), "7d", now)->size(), 1000u);
  EXPECT_GE(cache.stats().day_bytes, name_bytes);
  EXPECT_EQ(live_names(), held_before);
  {
    const auto points = cache.load_points(dir.path(), 3 * 86400, now);
    ASSERT_EQ(points.size(), kLines);
    EXPECT_EQ(points[7].procs[3].n.view(), "build step 73" + std::string(40, '.'));
    EXPECT_EQ(live_names(), held_before + kLines * kPerLine);
  }
  EXPECT_EQ(live_names(), held_before);

  // The day file goes, and the day with it: what the cache holds is back to nothing.
  fs::remove(dir.path() / day);
  cache.history_body(dir.path(), "7d", now);
  EXPECT_EQ(cache.stats().days, 0u);
  EXPECT_EQ(cache.stats().day_bytes, 0u);
  EXPECT_EQ(live_names(), held_before);
}

TEST(HistoryCacheTest, ConcurrentQueriesDuringAppendsSeeWholeStates) {
  TempDir dir;
  std::mt19937 rng(13);
  const double now = 1.8e9;
  const fs::path today = dir.path() / day_file_name(static_cast<std::time_t>(now));
  const std::string base = day_text(rng, now - 3000, 400);
  std::vector<std::string> appends;
  for (int i = 0; i < 40; ++i) appends.push_back(serialize_point(random_point(rng, now - 2900 + 60.0 * i)) + "\n");
  // Every state the file passes through, answered by a fresh cache one at a time.
  std::set<std::string> states;
  std::string text = base;
  write_file(today, text);
  states.insert(*HistoryCache().history_body(dir.path(), "3d", now));
  for (const auto& a : appends) {
    text += a;
    write_file(today, text);
    states.insert(*HistoryCache().history_body(dir.path(), "3d", now));
  }
  write_file(today, base);
  HistoryCache shared;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, served{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!done) {
        if (!states.count(*shared.history_body(dir.path(), "3d", now))) ++bad;
        ++served;
      }
    });
  const int fd = ::open(today.c_str(), O_WRONLY | O_APPEND);
  for (const auto& a : appends) {
    ASSERT_EQ(::write(fd, a.data(), a.size()), static_cast<ssize_t>(a.size()));  // one write per line, as the server appends
    // Let the readers answer a few queries against this state, however slow the build (sanitizers).
    const int seen = served;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (served < seen + 4 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(fd);
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GE(served, 4 * 40);
  EXPECT_EQ(*shared.history_body(dir.path(), "3d", now), *HistoryCache().history_body(dir.path(), "3d", now));
}

TEST(HistoryCacheTest, OneDayIsAnsweredFromTheServersMemoryOnceItCoversTheWindow) {
  TempDir dir;
  std::mt19937 rng(21);
  const double now = 1.8e9;
  std::mutex mu;
  std::vector<AggPoint> recent;
  for (int i = 1500; i >= 1; --i) recent.push_back(random_point(rng, now - 60.0 * i));
  const RecentHistory view{mu, recent};
  HistoryCache cache;
  const auto body = cache.history_body(dir.path(), "1d", now, &view);  // no day files at all
  std::vector<AggPoint> window;
  for (const auto& p : recent)
    if (p.ts >= now - 86400) window.push_back(p);
  EXPECT_EQ(*body, kv::json::compact(history_reply(bucket_points(window, 60))));
  EXPECT_EQ(cache.history_body(dir.path(), "2d", now, &view).get(), body.get());  // the same window, the same text
  {
    std::lock_guard lock(mu);
    recent.push_back(random_point(rng, now + 30));
  }
  EXPECT_NE(*cache.history_body(dir.path(), "1d", now + 31, &view), *body);
  // Not covering the window: the day files (none here) answer.
  std::vector<AggPoint> short_list(recent.end() - 10, recent.end());
  const RecentHistory short_view{mu, short_list};
  EXPECT_EQ(*cache.history_body(dir.path(), "1d", now + 31, &short_view), kv::json::compact(history_reply({})));
}

// Nothing in the folder can stall or bloat a reader: a FIFO or a directory under a day's name is
// no day, a line longer than any written is passed over whole (wherever the read chunks fall), and
// a day holds at most its bound of points.
TEST(DayReading, OnlyRegularFilesAndBoundedLinesAndDays) {
  TempDir dir;
  const double now = kv::timeutil::now_epoch();
  const auto now_s = static_cast<std::time_t>(now);
  const fs::path fifo = dir.path() / day_file_name_back(now_s, 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir.path() / day_file_name_back(now_s, 1));
  std::mt19937 rng(7);
  std::string padded = serialize_point(random_point(rng, now - 2 * 86400 + 60));
  padded.insert(1, kMaxDayLine, ' ');  // valid JSON, but longer than any line this program writes
  write_file(dir.path() / day_file_name_back(now_s, 2),
             serialize_point(random_point(rng, now - 2 * 86400)) + "\n" + std::string(3 << 20, 'x') + "\n" + padded +
                 "\n" + serialize_point(random_point(rng, now - 2 * 86400 + 120)) + "\r\n" + std::string(1 << 20, '{') +
                 "\n" + serialize_point(random_point(rng, now - 2 * 86400 + 180)));  // the last line has no line feed
  HistoryCache cache;
  kv::test::without_waiting_on(fifo, [&] {
    EXPECT_EQ(cache.load_points(dir.path(), 3 * 86400, now).size(), 3u);
    EXPECT_EQ(kv::json::Generic::parse(*cache.history_body(dir.path(), "7d", now))["points"].size(), 1u);  // one bucket
  });
  EXPECT_EQ(cache.stats().days, 1u);

  // A day far past its bound keeps no more than the bound.
  std::string many;
  const std::string line = serialize_point(random_point(rng, now - 3 * 86400)) + "\n";
  for (std::size_t i = 0; i < kMaxDayPoints + 500; ++i) many += line;
  write_file(dir.path() / day_file_name_back(now_s, 3), many);
  EXPECT_EQ(cache.load_points(dir.path(), 4 * 86400, now).size(), 3u + kMaxDayPoints);

  // And at most its bound of names: lines of new names of the longest length kept, past the bound.
  std::string named;
  std::size_t lines = 0;
  for (std::size_t bytes = 0; bytes < kMaxDayNameBytes + (1u << 20); ++lines) {
    AggPoint p = random_point(rng, now - 4 * 86400 + static_cast<double>(lines));
    p.procs.resize(kMaxPointProcs);
    for (std::size_t k = 0; k < kMaxPointProcs; ++k, bytes += kMaxNameBytes) {
      const std::string n = std::to_string(lines) + "-" + std::to_string(k);
      p.procs[k].n = Name::of(n + std::string(kMaxNameBytes - n.size(), '~'));
    }
    named += serialize_point(p) + "\n";
  }
  write_file(dir.path() / day_file_name_back(now_s, 4), named);
  HistoryCache fresh;
  const std::size_t kept = fresh.load_points(dir.path(), 5 * 86400, now).size() - 3 - kMaxDayPoints;
  EXPECT_LT(kept, lines);
  EXPECT_EQ(kept, (kMaxDayNameBytes + kMaxPointProcs * kMaxNameBytes - 1) / (kMaxPointProcs * kMaxNameBytes));
}

// History keeps names up to kMaxNameBytes: a longer one (a command's whole first argument) is cut
// at a character boundary when a minute is written, and when a line from an older build is read.
TEST(DayReading, LongNamesAreCutAtACharacterBoundary) {
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "\xC3\xA9";  // é, two bytes each
  const std::string kept = long_name.substr(0, 254);
  kv::collector::SystemSnapshot s;
  s.timestamp = 1.7e9;
  kv::collector::ProcessInfo proc;
  proc.name = long_name;
  proc.cpu_percent = 5;
  s.processes.push_back(proc);
  const AggPoint written = aggregate_minute({s});
  ASSERT_EQ(written.procs.size(), 1u);
  EXPECT_EQ(written.procs[0].n.view(), kept);

  AggPoint old = written;
  old.procs[0].n = Name::of(long_name + "tail");
  const std::string line = serialize_point(old);
  expect_same_reading(line);
  EXPECT_EQ(parse_point(line)->procs[0].n.view(), kept);
  EXPECT_EQ(history_name("abc"), "abc");
  EXPECT_EQ(history_name(std::string(300, 'a')), std::string(kMaxNameBytes, 'a'));
}
