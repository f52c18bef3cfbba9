/*
 * Checks how process snapshots become minute points, how points merge into wider buckets, how
 * buckets become JSON replies, and how points are stored as lines in day files. Two small builders
 * make the input, so each test states only the figures it is about. The in-memory tests feed
 * aggregate_minute, then bucket_points or merge_points, then the reply functions, and work out the
 * expected averages by hand. The day file tests write into a temporary directory and read back
 * through load_points, with timestamps relative to the current time because the window ends there.
 * An unknown rate is NaN in a point and a missing key in text, and many checks turn on telling it
 * apart from 0.
 */
#include "history/history.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>

#include "history/queries.hpp"
#include "support/files.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using namespace kv::history;
using kv::collector::ProcessInfo;
using kv::collector::SystemSnapshot;

namespace {

// Processes keep the order they are given in, which some tests rely on. Each gets exactly 1 GiB so
// that replies show mem_gib as 1.0, and its rates stay at their unset default until a test assigns
// them.
AggPoint point(double ts, float cpu, std::vector<std::pair<const char*, float>> procs = {}, std::uint64_t used = 0) {
  AggPoint p;
  p.ts = ts;
  p.cpu = cpu;
  p.mem = 50;
  p.mem_used = used;
  p.mem_total = 100;
  for (auto [n, c] : procs) p.procs.push_back(ProcPoint{Name::of(n), c, 1ULL << 30});
  return p;
}

// A name given twice makes two separate process entries, which is how tests stand for a program
// with several processes. Disk, network and GPU figures stay unset.
SystemSnapshot snapshot(double ts, std::vector<std::pair<std::string, float>> procs) {
  SystemSnapshot s;
  s.timestamp = ts;
  s.cpu_percent = 10;
  s.memory_percent = 20;
  s.memory_used = 1000;
  s.memory_total = 4000;
  for (auto& [n, c] : procs) {
    ProcessInfo p;
    p.name = n;
    p.cpu_percent = c;
    p.memory_rss = 300;
    s.processes.push_back(p);
  }
  return s;
}

using kv::test::TempDir;

}  // namespace

// The three "node" entries average to (10 + 20 + 30) / 3 = 20 in every snapshot. "rare" is
// averaged over the one snapshot that holds it, so it stays at 99 and ranks first instead of
// shrinking to 99 / 21.
TEST(History, MinuteAggregationAveragesEntriesOfOneName) {
  std::vector<SystemSnapshot> snaps;
  for (int i = 0; i < 20; ++i) snaps.push_back(snapshot(100 + i, {{"node", 10}, {"node", 20}, {"node", 30}, {"bash", 1}}));
  // The odd total sits in the last snapshot but one: a maximum would give 8000 and a mean about
  // 4190, so the expected 4000 rules out both.
  snaps.back().memory_total = 8000;
  snaps.push_back(snapshot(200, {{"rare", 99}}));  // present in one snapshot only
  const AggPoint p = aggregate_minute(snaps);
  EXPECT_EQ(p.ts, 200);
  EXPECT_EQ(p.mem_total, 4000u);
  EXPECT_FLOAT_EQ(p.cpu, 10);
  EXPECT_EQ(p.mem_used, 1000u);
  ASSERT_EQ(p.procs.size(), 3u);
  EXPECT_EQ(p.procs[0].n.view(), "rare");
  EXPECT_FLOAT_EQ(p.procs[0].cpu, 99);
  EXPECT_EQ(p.procs[1].n.view(), "node");
  EXPECT_FLOAT_EQ(p.procs[1].cpu, 20);  // the average entry, not the sum of three
  EXPECT_EQ(p.procs[1].mem, 300u);
}

// No rates are set, so nothing earns a place beyond the ten by CPU: p24 down to p15 remain, in
// descending order.
TEST(History, OnlyTheTenBusiestGroupsAreKept) {
  std::vector<std::pair<std::string, float>> procs;
  for (int i = 0; i < 25; ++i) procs.emplace_back("p" + std::to_string(i), static_cast<float>(i));
  const AggPoint p = aggregate_minute({snapshot(1, procs)});
  ASSERT_EQ(p.procs.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(p.procs[i].cpu, static_cast<float>(24 - i));
}

// A bucket excludes its end: 60 lies a full width after 0 and opens the second bucket, and 125
// opens the third. A bucket carries the time of its last point, hence 59 for the first, and no
// points give no buckets.
TEST(History, BucketsAreAnchoredToData) {
  std::vector<AggPoint> pts;
  for (double ts : {0.0, 30.0, 59.0, 60.0, 125.0}) pts.push_back(point(ts, static_cast<float>(ts)));
  const auto buckets = bucket_points(pts, 60);
  ASSERT_EQ(buckets.size(), 3u);
  EXPECT_EQ(buckets[0].ts, 59);
  EXPECT_FLOAT_EQ(buckets[0].cpu, (0 + 30 + 59) / 3.0f);
  EXPECT_EQ(buckets[1].ts, 60);
  EXPECT_EQ(buckets[2].ts, 125);
  EXPECT_TRUE(bucket_points({}, 60).empty());
}

// Memory averages to (100 + 301) / 2 = 200.5 and is expected as the whole number 200. The merged
// point takes the later timestamp.
TEST(History, MergingAveragesOverPointsWhereANameIsPresent) {
  const AggPoint m = merge_points(std::vector<AggPoint>{point(1, 10, {{"node", 10}}, 100), point(2, 30, {}, 301)});
  EXPECT_FLOAT_EQ(m.cpu, 20);
  EXPECT_EQ(m.mem_used, 200u);
  EXPECT_EQ(m.ts, 2);
  ASSERT_EQ(m.procs.size(), 1u);
  EXPECT_FLOAT_EQ(m.procs[0].cpu, 10);  // not 5
}

TEST(History, AMinuteKeepsHeavyDiskAndNetworkUsersAtLowCpu) {
  // Twenty names busier than the rest by CPU; below them, a quiet writer, two sync clients, a
  // reader and a name whose disk is unknown.
  std::vector<SystemSnapshot> snaps;
  // Two snapshots are needed to tell a mean over the minute from a plain sum, and to let one rate
  // be known in only one of them.
  for (int t = 0; t < 2; ++t) {
    std::vector<std::pair<std::string, float>> procs;
    for (int i = 0; i < 20; ++i) procs.emplace_back("busy" + std::to_string(i), 50.0f + static_cast<float>(i));
    for (const char* n : {"writer", "writer", "sync", "mail", "reader", "unknown", "idle"}) procs.emplace_back(n, 0.5f);
    SystemSnapshot s = snapshot(t, procs);
    // Returns the k-th entry of a name, counting from 0; k drops only on a matching name because
    // && tests the name first. The reference points into s.processes, so it holds only while that
    // vector is not resized. A misspelt name throws instead of going unnoticed.
    auto named = [&](const char* n, int k) -> ProcessInfo& {
      for (auto& p : s.processes)
        if (p.name == n && k-- == 0) return p;
      throw std::logic_error(n);
    };
    named("writer", 0).disk_write_rate = 1000;
    named("writer", 1).disk_write_rate = t == 0 ? 3000 : std::optional<double>();  // known in one snapshot
    named("writer", 0).disk_read_rate = 10;
    named("sync", 0).net_receive_rate = 5000;
    named("mail", 0).net_send_rate = 200;
    named("reader", 0).disk_read_rate = 50;
    named("idle", 0).disk_write_rate = 0;
    named("idle", 0).net_send_rate = 0;
    named("busy19", 0).disk_write_rate = 1e9;  // kept for its CPU already: takes no disk place
    snaps.push_back(s);
  }
  const AggPoint p = aggregate_minute(snaps);
  // Ten by CPU (busy10 to busy19), two by disk (writer, reader) and two by network (sync, mail). A
  // rate of 0 counts as no use, just like an unknown one.
  ASSERT_EQ(p.procs.size(), 10u + 2 + 2) << "idle and unknown earn no place";
  for (std::size_t i = 1; i < p.procs.size(); ++i) EXPECT_GE(p.procs[i - 1].cpu, p.procs[i].cpu);
  std::map<std::string, const ProcPoint*> kept;
  for (const auto& pp : p.procs) kept[pp.n.str()] = &pp;
  for (const char* n : {"writer", "reader", "sync", "mail"}) ASSERT_TRUE(kept.count(n)) << n;
  // busy0 uses a hundred times the CPU of "writer" but is twentieth by CPU and has no rates, so no
  // ranking gives it a place.
  EXPECT_FALSE(kept.count("busy0"));
  // Summed over the name's processes, averaged over the minute's snapshots, whole bytes/s.
  EXPECT_EQ(kept["writer"]->io[kDiskWrite], (1000 + 3000 + 1000) / 2.0f);
  // Only one of the two writer processes reports reads. The silent one adds nothing and does not
  // make the sum unknown: (10 + 10) / 2 = 10.
  EXPECT_EQ(kept["writer"]->io[kDiskRead], 10);
  // No process of this name ever reported a receive rate, so the result must stay unknown and not
  // turn into 0.
  EXPECT_TRUE(std::isnan(kept["writer"]->io[kNetReceive]));
  EXPECT_EQ(kept["sync"]->io[kNetReceive], 5000);
  EXPECT_EQ(kept["busy19"]->io[kDiskWrite], 1e9f);
  EXPECT_TRUE(std::isnan(kept["busy18"]->io[kDiskWrite]));
  // The line keeps what is known and reads back the same.
  const std::string line = serialize_point(p);
  // CPU and memory are averages per process (300, not 600), while rates are sums over the
  // processes: dw is (1000 + 3000 + 1000) / 2 = 2500. The unknown network rates have no key at
  // all.
  EXPECT_NE(line.find(R"({"n":"writer","cpu":0.5,"mem":300,"dr":10,"dw":2500})"), std::string::npos) << line;
  // The round trip is compared as text because unknown rates are NaN, which never equals itself.
  const auto back = parse_point(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(serialize_point(*back), line);
}

namespace {

// The choice written as plainly as it reads: sort stably by CPU, take ten, then the heaviest of
// the rest by each rate (ties in CPU order), and list the kept in CPU order.
std::vector<std::size_t> keep_by_sorting(const std::vector<GroupRank>& ranks) {
  // Indices are sorted, not the ranks themselves, since the result must name positions in the
  // input.
  std::vector<std::size_t> by_cpu(ranks.size());
  for (std::size_t i = 0; i < by_cpu.size(); ++i) by_cpu[i] = i;
  std::stable_sort(by_cpu.begin(), by_cpu.end(), [&](std::size_t a, std::size_t b) { return ranks[a].cpu > ranks[b].cpu; });
  std::vector<char> kept(ranks.size(), 0);
  for (std::size_t i = 0; i < by_cpu.size() && i < kKeepByCpu; ++i) kept[by_cpu[i]] = 1;
  // The order of these passes is part of the rule: a name kept for disk is already marked when
  // network is ranked, so the network place goes to the next heaviest name, and likewise for GPU.
  for (auto [key, count] : {std::pair{&GroupRank::disk, kKeepByDisk}, {&GroupRank::net, kKeepByNetwork}, {&GroupRank::gpu, kKeepByGpu}}) {
    // Walking by_cpu leaves equal rates in CPU order once they are stably sorted. The test for > 0
    // drops -1, 0 and also NaN, for which any comparison is false; a NaN reaching the sort would
    // break the ordering its comparator must provide.
    std::vector<std::size_t> rest;
    for (std::size_t i : by_cpu)
      if (!kept[i] && ranks[i].*key > 0) rest.push_back(i);
    std::stable_sort(rest.begin(), rest.end(), [&, key = key](std::size_t a, std::size_t b) { return ranks[a].*key > ranks[b].*key; });
    for (std::size_t i = 0; i < rest.size() && i < count; ++i) kept[rest[i]] = 1;
  }
  std::vector<std::size_t> out;
  // A second walk over by_cpu puts names kept for a rate back among the others by CPU, whichever
  // pass kept them.
  for (std::size_t i : by_cpu)
    if (kept[i]) out.push_back(i);
  return out;
}

}  // namespace

// Compares groups_to_keep with the plain version above, including the order of the result. The
// fixed seed makes a failing round repeatable, and the round number is printed.
TEST(History, GroupsKeptAreTheStableRankingsChoiceWithManyTies) {
  std::mt19937 rng(17);
  for (int round = 0; round < 300; ++round) {
    // Few distinct values, so that ties decide; unknown (-1), idle (0) and NaN GPU figures among them.
    const std::size_t n = rng() % 400;
    // The size runs from 0 to 399, so empty input and fewer groups than there are places also come
    // up.
    std::vector<GroupRank> ranks(n);
    const auto figure = [&] { return std::array<float, 6>{-1, 0, 1, 2.5f, 7, std::nanf("")}[rng() % 6]; };
    // Braces evaluate their initializers from left to right, so the draws happen in a fixed order
    // and the seed gives the same ranks everywhere.
    for (auto& r : ranks) r = GroupRank{static_cast<float>(rng() % 6), figure(), figure(), figure()};
    ASSERT_EQ(groups_to_keep(ranks), keep_by_sorting(ranks)) << round;
  }
}

// Two averages differ here: the machine's GPU figure skips snapshots without a reading, while a
// process's known 0 counts in its mean.
TEST(History, AMinuteKeepsTheMachinesGpuAndItsHeaviestUsers) {
  std::vector<SystemSnapshot> snaps;
  for (int t = 0; t < 3; ++t) {
    std::vector<std::pair<std::string, float>> procs;
    for (int i = 0; i < 20; ++i) procs.emplace_back("busy" + std::to_string(i), 50.0f + static_cast<float>(i));
    for (const char* n : {"ollama", "Xorg", "quiet"}) procs.emplace_back(n, 0.5f);
    SystemSnapshot s = snapshot(t, procs);
    // Positions 20 to 22 are ollama, Xorg and quiet, which follow the twenty busy names; changing
    // that count means changing these indices.
    s.processes[20].gpu_percent = 90.0f;
    s.processes[21].gpu_percent = t == 0 ? 30.0f : 0.0f;
    s.processes[22].gpu_percent = 0.0f;  // known idle: no place
    // Two devices, the busiest counts; the last snapshot's reading is missing, not 0.
    const auto gpu = [](const char* device, float util) {
      kv::collector::GpuDevice g;
      g.device = device;
      g.utilization_percent = util;
      return g;
    };
    if (t < 2) s.gpus = {gpu("card0", 10.0f), gpu("card1", t == 0 ? 80.0f : 60.0f)};
    snaps.push_back(s);
  }
  const AggPoint p = aggregate_minute(snaps);
  // The busiest device gives 80, then 60, and the third snapshot has none: (80 + 60) / 2 = 70,
  // where counting the gap as 0 would give about 46.7.
  EXPECT_FLOAT_EQ(p.gpu, 70.0f);
  std::map<std::string, const ProcPoint*> kept;
  for (const auto& pp : p.procs) kept[pp.n.str()] = &pp;
  ASSERT_TRUE(kept.count("ollama") && kept.count("Xorg"));
  EXPECT_FALSE(kept.count("quiet"));
  EXPECT_EQ(kept["ollama"]->io[kGpu], 90.0f);
  // Xorg reads 30, 0 and 0, so its mean over three snapshots is 10, still enough for a place.
  EXPECT_EQ(kept["Xorg"]->io[kGpu], 10.0f);
  EXPECT_TRUE(std::isnan(kept["busy19"]->io[kGpu]));
  const std::string line = serialize_point(p);
  EXPECT_NE(line.find(R"("mem_total":4000,"gpu":70.0,"procs")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"({"n":"ollama","cpu":0.5,"mem":300,"g":90})"), std::string::npos) << line;
  const auto back = parse_point(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(serialize_point(*back), line);
  // Merged: the mean over the points that had a reading.
  AggPoint without = point(200, 10);
  // The second point has no GPU reading, so the mean stays 70 and is not halved to 35.
  EXPECT_FLOAT_EQ(merge_points(std::vector<AggPoint>{p, without}).gpu, 70.0f);
  // No GPU: no key, and a reading out of range makes the line no point.
  EXPECT_EQ(serialize_point(without).find("gpu"), std::string::npos);
  EXPECT_FALSE(parse_point(R"({"ts":1,"cpu":2,"mem":3,"mem_used":1,"mem_total":1,"gpu":101,"procs":[]})"));
}

// A minute point says how many samples it was condensed from: fewer when nobody watched.
TEST(History, AMinutePointCarriesItsSampleCount) {
  // The count is the number of snapshots handed in, here four identical ones, whatever time they
  // span.
  kv::collector::SystemSnapshot s;
  s.timestamp = 60;
  s.cpu_percent = 10;
  s.memory_percent = 20;
  std::vector<kv::collector::SystemSnapshot> snaps(4, s);
  AggPoint p = aggregate_minute(snaps);
  EXPECT_EQ(p.samples, 4u);
  const std::string line = serialize_point(p);
  EXPECT_NE(line.find(R"(,"samples":4})"), std::string::npos) << line;
  ASSERT_TRUE(parse_point(line));
  EXPECT_EQ(parse_point(line)->samples, 4u);
  p.samples = 0;  // points from older files: no count, and none written
  EXPECT_EQ(serialize_point(p).find("samples"), std::string::npos);
  // The head lacks its closing brace, and each tail supplies a samples field and the brace. The
  // field alone is then what gets the line rejected: negative, fractional, too large or given
  // twice.
  const std::string head = R"({"ts":60.0,"cpu":10.0,"mem":20.0,"mem_used":0,"mem_total":0,"procs":[])";
  for (const char* bad : {R"(,"samples":-1})", R"(,"samples":1.5})", R"(,"samples":100001})", R"(,"samples":4,"samples":4})"})
    EXPECT_FALSE(parse_point(head + bad)) << bad;
}

// Absence is treated in two ways: a point without the name is left out of the CPU mean but counts
// as 0 in a rate. For cargo, CPU is (10 + 20) / 2 = 15 and disk writes are (300 + 100 + 0) / 3.
TEST(History, BucketRatesAreMeansOverTheBucketsPoints) {
  AggPoint a = point(1, 10, {{"cargo", 10}, {"curl", 1}}), b = point(2, 10, {{"cargo", 20}});
  a.procs[0].io[kDiskWrite] = 300;
  a.procs[1].io[kNetReceive] = 90;
  b.procs[0].io[kDiskWrite] = 100;
  b.procs[0].io[kDiskRead] = 40;
  // The third point holds no processes and is there to make the divisor for rates 3 where it would
  // otherwise be 2.
  const AggPoint m = merge_points(std::vector<AggPoint>{a, b, point(3, 10)});
  ASSERT_EQ(m.procs.size(), 2u);
  EXPECT_EQ(m.procs[0].n.str(), "cargo");
  EXPECT_FLOAT_EQ(m.procs[0].cpu, 15);  // cpu: over the points holding the name
  EXPECT_FLOAT_EQ(m.procs[0].io[kDiskWrite], 400.0f / 3);  // rates: over all the bucket's points
  EXPECT_FLOAT_EQ(m.procs[0].io[kDiskRead], 40.0f / 3);
  EXPECT_TRUE(std::isnan(m.procs[0].io[kNetSend]));
  EXPECT_FLOAT_EQ(m.procs[1].io[kNetReceive], 30);
  const auto j = history_reply({m});
  EXPECT_EQ(j["points"][0]["procs"][1]["net_receive"], 30.0);
  // An unknown rate is left out of the reply, so a client can tell it from a measured 0.
  EXPECT_FALSE(j["points"][0]["procs"][1].contains("disk_write"));
}

// Names not in the table, such as "2d", "live" or "30D", fall back to the one-day row, and
// matching is case-sensitive. Buckets widen with the window, which bounds the reply: 86400 / 60 =
// 1440 buckets for a day, 604800 / 300 = 2016 for a week, 2592000 / 1800 = 1440 for thirty days.
TEST(History, RangeTable) {
  struct Case {
    const char* range;
    std::uint64_t window;
    double bucket;
    bool memory_first;
  } cases[] = {{"1d", 86400, 60, true},       {"2d", 86400, 60, true},      {"live", 86400, 60, true},
               {"3d", 259200, 180, false},    {"7d", 604800, 300, false},   {"14d", 1209600, 900, false},
               {"30d", 2592000, 1800, false}, {"30D", 86400, 60, true}};
  for (const auto& c : cases) {
    const auto r = window_for_range(c.range);
    EXPECT_EQ(r.window_secs, c.window) << c.range;
    EXPECT_EQ(r.bucket_secs, c.bucket) << c.range;
    EXPECT_EQ(r.memory_first, c.memory_first) << c.range;
  }
}

TEST(History, SummaryArithmetic) {
  std::vector<AggPoint> buckets;
  // Safari peaks at 50 in the first bucket but adds up to 50 + 19 = 69, against 20 * 5 = 100 for
  // node. Ranking by peak would put Safari first.
  for (int i = 0; i < 20; ++i) buckets.push_back(point(i * 60, 30, {{"node", 5}, {"Safari", i == 0 ? 50.0f : 1.0f}}, 2ULL << 30));
  buckets[3].mem_used = 3ULL << 30;
  const auto j = history_reply(buckets);
  // Twenty single minutes at 30 %: 600 / 100 / 60 hours of CPU, not scaled by the bucket count.
  EXPECT_FLOAT_EQ(static_cast<float>(j["summary"]["total_cpu_hours"].get<double>()), 0.1f);
  EXPECT_DOUBLE_EQ(j["summary"]["peak_memory_gib"].get<double>(), 3.0);
  EXPECT_EQ(j["summary"]["top_cpu_app"], "node");  // 100 against 69
  EXPECT_EQ(j["summary"]["apps_tracked"], 2);
  EXPECT_EQ(j["top_apps"], (kv::json::Generic{"node", "Safari"}));
  EXPECT_EQ(j["points"].size(), 20u);
  // Processes stay in the order the point holds them: node at 5 comes before Safari at 50.
  EXPECT_EQ(j["points"][0]["procs"][0].dump(), R"({"cpu":5.0,"mem_gib":1.0,"name":"node"})");

  // With no buckets the reply still has every key, with zeros and the word "None" as the top
  // application.
  const auto empty = history_reply({});
  EXPECT_EQ(empty.dump(),
            R"({"points":[],"summary":{"apps_tracked":0,"peak_memory_gib":0.0,"top_cpu_app":"None","total_cpu_hours":0.0},"top_apps":[]})");
}

// The series has one entry per bucket, with zeros where the process is absent, so it lines up with
// the time axis. "node" and "Node" both match, and the reply repeats the name as it was asked for.
TEST(History, ProcessSeriesMatchesNamesIgnoringCase) {
  const std::vector<AggPoint> buckets{point(60, 1, {{"node", 40}}), point(120, 1, {}), point(180, 1, {{"Node", 20}})};
  const auto j = process_history_reply("NODE", buckets);
  EXPECT_EQ(j["name"], "NODE");
  ASSERT_EQ(j["points"].size(), 3u);
  EXPECT_EQ(j["points"][1].dump(), R"({"cpu":0.0,"mem_gib":0.0,"ts":120.0})");
  EXPECT_DOUBLE_EQ(j["points"][2]["cpu"].get<double>(), 20);
  // The CPU figures 40 + 0 + 20 add up to 60 percent-minutes: 60 / 100 / 60 = 0.01 hours.
  EXPECT_FLOAT_EQ(static_cast<float>(j["total_cpu_hours"].get<double>()), 60.0f / 100 / 60);
  EXPECT_DOUBLE_EQ(j["peak_memory_gib"].get<double>(), 1.0);
  // Case is also ignored outside ASCII: É has to match é.
  EXPECT_EQ(process_history_reply("ÉCLAIR", {point(1, 1, {{"éclair", 3}})})["points"][0]["cpu"], 3.0);
}

TEST(History, CpuHoursAreRealCpuTimeWhateverTheBucketWidth) {
  // A week of minutes with the machine at 50 % and "node" at 25 % of a core: 84 h and 42 h of CPU
  // time, at every bucket width (multiplying by the bucket count once gave 33,869 h here).
  std::vector<AggPoint> minutes;
  for (int m = 0; m < 7 * 1440; ++m) minutes.push_back(point(m * 60.0, 50, {{"node", 25}}));
  for (double width : {60.0, 300.0, 1800.0}) {
    // The reply functions are not told the width, so the time each bucket stands for has to come
    // from the buckets. At 300 seconds there are 2016 of them, and 2016 * 5 minutes * 0.5 = 5040
    // minutes = 84 hours.
    const auto buckets = bucket_points(minutes, width);
    EXPECT_NEAR(history_reply(buckets)["summary"]["total_cpu_hours"].get<double>(), 84.0, 1e-3) << width;
    EXPECT_NEAR(process_history_reply("NODE", buckets)["total_cpu_hours"].get<double>(), 42.0, 1e-3) << width;
  }
}

TEST(DayFile, LinesRoundTripAndDamagedLinesAreRejected) {
  // The values test exactness: a quarter second in the timestamp, a float (0.6f) with no exact
  // binary form, byte counts beyond 32 bits, and a name with a quote, a backslash and a non-ASCII
  // letter.
  AggPoint p = point(1741355460.25, 12.5f, {{"node", 40}, {"we\"ird\\na\xC3\xA9me", 0.6f}}, 10485760000);
  p.mem = 61;
  p.mem_total = 17179869184;
  const std::string line = serialize_point(p);
  // rfind with position 0 can match only at the start, so this tests a prefix. It fixes the key
  // order and number format of the line.
  EXPECT_EQ(line.rfind(R"({"ts":1741355460.25,"cpu":12.5,"mem":61.0,"mem_used":10485760000,"mem_total":17179869184,)"
                      R"("procs":[{"n":"node","cpu":40.0,"mem":1073741824},{"n":)", 0), 0u) << line;
  const auto back = parse_point(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ts, p.ts);
  EXPECT_EQ(back->procs[1].n.view(), "we\"ird\\na\xC3\xA9me");
  EXPECT_EQ(back->procs[1].cpu, 0.6f);
  EXPECT_EQ(serialize_point(*back), line);

  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {R"({"ts":1,"cpu":2})", false},  // missing keys
      {"garbage", false},
      {"", false},
      {R"({"ts":1,"cpu":null,"mem":1,"mem_used":1,"mem_total":1,"procs":[]})", false},  // a non-finite float written earlier
      {R"({"ts":1,"cpu":2,"mem":3,"mem_used":1.5,"mem_total":1,"procs":[]})", false},
      {R"({"ts":1,"cpu":2,"mem":3,"mem_used":-1,"mem_total":1,"procs":[]})", false},
      {R"({"ts":1,"cpu":2,"mem":3,"mem_used":1,"mem_total":1,"procs":[{"n":"x","cpu":1}]})", false},
      {R"({"ts":1,"cpu":2,"mem":3,"mem_used":1,"mem_total":1,"procs":[]} trailing)", false},
      {R"({"ts":1,"cpu":2,"mem":3,"mem_used":1,"mem_total":1,"procs":[],"ts":2})", false},
      {R"({"ts":1,"cpu":2,"mem":3,"mem_used":1,"mem_total":1,"procs":[)", false},  // torn line
      {R"({ "ts" : 1 , "extra":{"a":[1,true,null,"\u00e9"]}, "cpu":2,"mem":3,"mem_used":1,"mem_total":1,"procs":[{"n":"\ud83d\ude00","cpu":1,"mem":2,"x":0}]})", true},
      {R"({"timestamp":"2026-01-01T00:00:00+00:00","hour":3,"weekday":1,"score":80.0})", false},  // another record kind
      // Numbers outside their ranges.
      {R"({"ts":1,"cpu":1e300,"mem":3,"mem_used":1,"mem_total":1,"procs":[]})", false},
      {R"({"ts":1,"cpu":-0.5,"mem":3,"mem_used":1,"mem_total":1,"procs":[]})", false},
      {R"({"ts":1,"cpu":100,"mem":100.5,"mem_used":1,"mem_total":1,"procs":[]})", false},
      {R"({"ts":-5,"cpu":2,"mem":3,"mem_used":1,"mem_total":1,"procs":[]})", false},
      {R"({"ts":1e300,"cpu":2,"mem":3,"mem_used":1,"mem_total":1,"procs":[]})", false},
      {R"({"ts":1,"cpu":2,"mem":3,"mem_used":18446744073709551615,"mem_total":1,"procs":[]})", false},
      {R"({"ts":1,"cpu":2,"mem":3,"mem_used":1,"mem_total":1,"procs":[{"n":"x","cpu":1e300,"mem":2}]})", false},
      {R"({"ts":1,"cpu":2,"mem":3,"mem_used":1,"mem_total":1,"procs":[{"n":"x","cpu":-1,"mem":2}]})", false},
      {R"({"ts":1,"cpu":100,"mem":0,"mem_used":1,"mem_total":1,"procs":[{"n":"x","cpu":800,"mem":2}]})", true},  // eight cores
  };
  for (const auto& c : cases) EXPECT_EQ(parse_point(c.line).has_value(), c.ok) << c.line;
  EXPECT_EQ(parse_point(cases[10].line)->procs[0].n.view(), "\xF0\x9F\x98\x80");
}

// Follows one directory through damage, a second day and a later append, so each step builds on
// the files left by the one before.
TEST(DayFile, AppendLoadAndRecoverFromATornLine) {
  TempDir dir;
  const double now = kv::timeutil::now_epoch();
  const fs::path today = dir.path() / day_file_name(std::time(nullptr));
  // The file gets one good line, two that are no points, and a last line without a newline. The
  // temporary stream closes at the end of the statement, so all of it is written before
  // append_point opens the file.
  std::ofstream(today) << serialize_point(point(now - 30, 1)) << "\ngarbage\n" << R"({"ts":1,"cpu":2})" << "\n"
                       << R"({"ts":)" << now - 20;  // cut short by a crash
  append_point(dir.path(), point(now - 10, 3));
  auto pts = load_points(dir.path(), 86400);
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_FLOAT_EQ(pts[0].cpu, 1);
  EXPECT_FLOAT_EQ(pts[1].cpu, 3);  // not glued onto the torn line

  // Yesterday's file is read too; points outside the window are dropped; order is by ts.
  std::ofstream(dir.path() / day_file_name(std::time(nullptr) - 86400))
      << serialize_point(point(now - 3600, 2)) << "\n" << serialize_point(point(now - 90000, 9)) << "\n";
  // The point 90000 seconds old is outside the 86400 second window and is dropped. The other, an
  // hour old, now comes first although its file was written later, giving CPU values 2, 1, 3.
  pts = load_points(dir.path(), 86400);
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_FLOAT_EQ(pts[0].cpu, 2);
  EXPECT_FLOAT_EQ(pts[2].cpu, 3);

  // A later append is seen by the next load (the cached day is extended, not stale).
  append_point(dir.path(), point(now - 5, 4));
  pts = load_points(dir.path(), 86400);
  ASSERT_EQ(pts.size(), 4u);
  EXPECT_FLOAT_EQ(pts.back().cpu, 4);
  // A missing directory counts as no history and is not an error.
  EXPECT_TRUE(load_points(dir.path() / "missing", 86400).empty());
}

TEST(DayFile, PruneDeletesOnlyOldDayFiles) {
  TempDir dir;
  const std::time_t now = std::time(nullptr);
  // These two names lie on either side of the limit: a file dated 30 days back stays, one dated 31
  // days back goes.
  const std::string kept = day_file_name(now - 30 * 86400), old = day_file_name(now - 31 * 86400);
  // All files are written just now with the same contents, so only the date in the name can
  // decide. notes.txt is not named like a day file and must survive.
  for (const std::string& f : {std::string("notes.txt"), std::string("2020-01-01.jsonl"), kept, old, day_file_name(now)})
    std::ofstream(dir.path() / f) << "x\n";
  prune_day_files(dir.path());
  EXPECT_TRUE(fs::exists(dir.path() / "notes.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "2020-01-01.jsonl"));
  EXPECT_TRUE(fs::exists(dir.path() / kept));
  EXPECT_FALSE(fs::exists(dir.path() / old));
  EXPECT_TRUE(fs::exists(dir.path() / day_file_name(now)));
  prune_day_files(dir.path() / "missing");  // nothing to list: nothing happens
}

// Containers have places of their own. The means are 45, 35, 25, 15 and 5, and only the top three
// stay: box1 is dropped at 15 while postgres is kept at 5.
TEST(History, AMinuteKeepsTheBusiestContainersBesideThePrograms) {
  std::vector<SystemSnapshot> snaps;
  for (int i = 0; i < 2; ++i) {
    auto s = snapshot(100 + i, {{"postgres", 5}});
    for (int c = 0; c < 5; ++c) {
      kv::collector::ContainerInfo box;
      box.name = "box" + std::to_string(c);
      box.cpu_percent = static_cast<float>(c * 10 + i * 10);  // box4 busiest: 40 then 50
      box.memory_bytes = 1000;
      s.containers.push_back(box);
    }
    snaps.push_back(std::move(s));
  }
  const AggPoint p = aggregate_minute(snaps);
  std::vector<std::string> names;
  for (const auto& e : p.procs) names.emplace_back(e.n.view());
  // Containers share the list with programs, sorted together by CPU. The "container:" prefix keeps
  // a container apart from a program of the same name.
  EXPECT_EQ(names, (std::vector<std::string>{"container:box4", "container:box3", "container:box2", "postgres"}));
  EXPECT_FLOAT_EQ(p.procs[0].cpu, 45);
  EXPECT_EQ(p.procs[0].mem, 1000u);
}
