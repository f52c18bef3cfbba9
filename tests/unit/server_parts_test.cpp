// The server's pure parts: request framing, the connection table, the shared tool run, its own
// cost and the metrics text.
#include "server/framing.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "server/connections.hpp"
#include "server/metrics.hpp"
#include "server/self_cost.hpp"
#include "server/single_flight.hpp"
#include "util/exec.hpp"

using namespace kv::server;
using namespace std::chrono_literals;

// The size covers the head with its closing blank line: 16 + 9 + 2 = 27 bytes. A trailing carriage
// return is only incomplete, since its line feed may still arrive, but a line feed without one is
// malformed at once, as no later bytes could repair it.
TEST(Framing, HeadBytes) {
  struct Case {
    // A view carries its own length, so the cases with a zero byte are not cut short at it.
    std::string_view bytes;
    HeadScan want;
    std::size_t size;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", HeadScan::Complete, 27},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", HeadScan::Complete, 27},
      {"GET / HTTP/1.1\r\nHost: a\r\n", HeadScan::Incomplete, 0},
      {"GET / HTTP/1.1\r\nHost: a\r", HeadScan::Incomplete, 0},
      {"GET / HTTP/1.1\nHost: a\r\n\r\n", HeadScan::Malformed, 0},
      {"GET / HTTP/1.1\r\nHost: a\n\n", HeadScan::Malformed, 0},
      {std::string_view("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), HeadScan::Malformed, 0},
      // Only the head is judged: bytes of the body may be anything.
      {std::string_view("POST / HTTP/1.1\r\n\r\n\0\n", 21), HeadScan::Complete, 19},
  };
  for (const auto& c : cases) {
    std::size_t size = 0;
    EXPECT_EQ(scan_head(c.bytes, size), c.want) << c.bytes;
    // The size has a meaning only for a complete head, so it is not compared otherwise.
    if (c.want == HeadScan::Complete) {
      EXPECT_EQ(size, c.size) << c.bytes;
    }
  }
}

// Anything that leaves the end of the body in doubt must be refused, because two readers could
// then split the same bytes into different requests. Equal repeated lengths are harmless and pass,
// while 12 beside 13 does not. The only transfer coding accepted is a single "chunked" in any
// case, and not together with a length. Signs, hex, an empty value and inner spaces are refused,
// although a lenient number parser might take some of them.
TEST(Framing, LengthAndTransferEncodingFields) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    // Names are given in lower case, and a list of pairs, not a map, lets a field appear twice.
    H headers;
    bool ok;
  } cases[] = {
      {{}, true},
      {{{"content-length", "12"}}, true},
      {{{"content-length", "12"}, {"content-length", "12"}}, true},
      {{{"content-length", "12, 12"}}, true},
      {{{"transfer-encoding", "chunked"}}, true},
      {{{"transfer-encoding", "Chunked"}}, true},
      {{{"transfer-encoding", "xchunked"}}, false},
      {{{"transfer-encoding", "gzip, chunked"}}, false},
      {{{"transfer-encoding", "chunked"}, {"transfer-encoding", "chunked"}}, false},
      {{{"transfer-encoding", "identity"}}, false},
      {{{"transfer-encoding", "chunked"}, {"content-length", "3"}}, false},
      {{{"content-length", "12"}, {"content-length", "13"}}, false},
      {{{"content-length", "12, 13"}}, false},
      {{{"content-length", "+12"}}, false},
      {{{"content-length", "-1"}}, false},
      {{{"content-length", "0x10"}}, false},
      {{{"content-length", ""}}, false},
      {{{"content-length", "1 2"}}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.headers) shown += k + ": " + v + "; ";
    // framing_error returns a value when something is wrong, hence the negation.
    EXPECT_EQ(!framing_error(c.headers).has_value(), c.ok) << shown;
  }
}

// The first number of each pair, the soft limit, decides: 1024 gives 256, whereas its hard limit
// of 4096 would reach the cap of 512. A limit of 3 would divide to 0 and is raised to 1, so that
// one connection can still be served.
TEST(Connections, CapIsAQuarterOfTheDescriptorLimitAtMost512) {
  EXPECT_EQ(connection_cap(rlimit{256, 256}), 64u);
  EXPECT_EQ(connection_cap(rlimit{1024, 4096}), 256u);
  EXPECT_EQ(connection_cap(rlimit{65536, 65536}), 512u);
  EXPECT_EQ(connection_cap(rlimit{RLIM_INFINITY, RLIM_INFINITY}), 512u);
  EXPECT_EQ(connection_cap(rlimit{3, 3}), 1u);
}

// Times are passed in, not read from a clock by the table, so seconds of idling are tested without
// waiting.
TEST(Connections, TheLongestIdleMakesRoomAndBusyOnesAreKept) {
  ConnectionTable t(3);
  const auto t0 = ConnectionTable::Clock::now();
  EXPECT_TRUE(t.admit(1, t0).admitted);
  EXPECT_TRUE(t.admit(2, t0 + 1s).admitted);
  EXPECT_TRUE(t.admit(3, t0 + 2s).admitted);
  t.busy(1);           // being answered: never evicted
  t.idle(2, t0 + 5s);  // came back to wait after a request: newer than 3
  // Connection 1 is busy, 2 has been idle since second 5 and 3 since second 2, so 3 has to go.
  auto a = t.admit(4, t0 + 6s);
  EXPECT_TRUE(a.admitted);
  EXPECT_EQ(a.evict, 3u);
  // Now 2, idle since second 5, is older than 4, which arrived at second 6.
  a = t.admit(5, t0 + 7s);
  EXPECT_EQ(a.evict, 2u);
  // remove was not called for 3 or 2: the table drops an evicted entry itself.
  EXPECT_EQ(t.size(), 3u);
  t.busy(4);
  t.busy(5);
  EXPECT_FALSE(t.has_room());
  // A refusal names nobody to evict, and the table stays as it was.
  a = t.admit(6, t0 + 8s);  // all busy: no room
  EXPECT_FALSE(a.admitted);
  EXPECT_FALSE(a.evict);
  t.remove(5);
  EXPECT_TRUE(t.has_room());
  // The slot freed by remove is enough; nobody has to be evicted.
  EXPECT_TRUE(t.admit(6, t0 + 9s).admitted);
}

// A caller passes the moment it asked. Those who ask while a run is going wait for that run and
// share its result, but one who asks after it ended must get a new run and not an old answer.
TEST(SingleFlight, CallersWhileARunGoesShareItsResult) {
  SingleFlight<int> flight;
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  // Returns the number of its own run, so each result tells which run produced it, and holds the
  // run open until the test lets go.
  auto slow = [&] {
    const int n = ++runs;
    while (!release) std::this_thread::sleep_for(1ms);
    return n;
  };
  std::vector<std::thread> callers;
  // Sized before the threads start, so each writes its own element and nothing is moved under
  // them.
  std::vector<int> got(8);
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = flight.get(SingleFlight<int>::Clock::now(), slow); });
  while (runs == 0) std::this_thread::sleep_for(1ms);
  // Arrival cannot be observed from outside, so this relies on time: a caller who came after the
  // release could start a second run and fail the count.
  std::this_thread::sleep_for(50ms);  // let every caller arrive while the run goes on
  // Stays true from here on, which lets the later fresh run finish at once.
  release = true;
  // Joining first makes the plain integers in the result list ready to be read.
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs, 1);
  for (int v : got) EXPECT_EQ(v, 1);
  // Asked after that run ended: a fresh run.
  EXPECT_EQ(flight.get(SingleFlight<int>::Clock::now(), slow), 2);
}

TEST(SelfCost, CpuPercentOverTheLastMinute) {
  CpuWindow w(60);
  // One sample has nothing to be compared with, so the first answer is 0 and not the whole CPU
  // time since the start.
  EXPECT_FLOAT_EQ(w.add(1000, 10), 0);
  EXPECT_FLOAT_EQ(w.add(1003, 10.03), 1.0f);  // 30 ms over 3 s
  // Samples arrive every 3 s, each with 0.3 s more CPU time, up to time 1090.
  for (int i = 2; i <= 30; ++i) w.add(1000 + 3 * i, 10.03 + 0.3 * (i - 1));  // 10 % from then on
  // The 60 s window reaches back to time 1033, where the total was 13.03; now it is 19.03, so 6 s
  // over 60 s is 10%. Measured from the very first sample it would be about 9.7%, which the
  // tolerance of 0.01 rejects.
  EXPECT_NEAR(w.add(1093, 10.03 + 0.3 * 30), 10.0, 0.01);  // the quiet start has left the window
  EXPECT_GT(own_cpu_seconds(), 0);
  kv::collector::SystemSnapshot snap;
  // The row is found by this process's own pid, and 4096 is its resident memory.
  snap.processes.push_back({static_cast<std::uint32_t>(::getpid()), "me", 0, 4096, 0, "S", std::nullopt, 0});
  EXPECT_EQ(own_resident_bytes(snap), 4096u);
}

TEST(Metrics, ExpositionFormat) {
  kv::collector::SystemSnapshot s;
  s.timestamp = 1700000000.5;
  s.cpu_percent = 12.5f;
  s.cpu_count = 8;
  s.memory_total = 16ULL << 30;
  s.memory_used = 8ULL << 30;
  s.memory_percent = 50;
  s.memory_pressure = "warn";
  s.uptime = 3600;
  // CPU share and memory both rise with the number, so p25 is the heaviest of these by either
  // measure.
  for (std::uint32_t i = 1; i <= 25; ++i)
    s.processes.push_back({i, "p" + std::to_string(i), static_cast<float>(i), i * 1024ULL, 0, "S", std::nullopt, 0});
  // First by CPU but with a single byte of memory, so it can be listed only for its CPU. The name
  // holds the three characters that need escaping in a label.
  s.processes.push_back({99, "we\"ird\\name\nx", 100, 1, 0, "S", std::nullopt, 0});
  // One name in three processes is one series, summed.
  for (std::uint32_t pid : {200u, 201u, 202u}) s.processes.push_back({pid, "helper", 10, 1000, 0, "S", std::nullopt, 0});
  kv::score::PerformanceScore score;
  score.overall = 81.5f;
  score.components = {{"CPU Headroom", 90, 30, 27, ""}, {"Disk I/O", 90, 15, 13.5f, ""}};
  const std::string text = render_metrics(s, score, SelfFigures{1.25, 12 << 20, 42});

  EXPECT_NE(text.find("# HELP kestoravin_score Performance score (0-100).\n# TYPE kestoravin_score gauge\nkestoravin_score 81.5\n"),
            std::string::npos);
  // Label values are made from component names: lower case, spaces turned into underscores and the
  // slash dropped, so "Disk I/O" becomes "disk_io".
  EXPECT_NE(text.find("kestoravin_score_component{component=\"cpu_headroom\"} 90\n"), std::string::npos);
  EXPECT_NE(text.find("kestoravin_score_component{component=\"disk_io\"} 90\n"), std::string::npos);
  EXPECT_NE(text.find("kestoravin_memory_total_bytes 17179869184\n"), std::string::npos);
  // The pressure word is exported as a number, with "warn" as 1.
  EXPECT_NE(text.find("kestoravin_memory_pressure_level 1\n"), std::string::npos);
  EXPECT_NE(text.find("kestoravin_cpu_usage_percent 12.5\n"), std::string::npos);
  EXPECT_NE(text.find("kestoravin_self_cpu_seconds_total 1.25\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE kestoravin_self_samples_total counter\nkestoravin_self_samples_total 42\n"), std::string::npos);
  EXPECT_EQ(text.find("kestoravin_battery"), std::string::npos);  // no battery, no battery families
  // The busiest names first, names escaped, no pid.
  EXPECT_NE(text.find("kestoravin_process_cpu_percent{name=\"we\\\"ird\\\\name\\nx\"} 100\n"
                      "kestoravin_process_cpu_percent{name=\"helper\"} 30\n"
                      "kestoravin_process_cpu_percent{name=\"p25\"} 25\n"),
            std::string::npos) << text;
  // Three times 1000 bytes. That is less than p5 has, yet the name is listed because its CPU share
  // of 30 earned a place, and a chosen name gets both series.
  EXPECT_NE(text.find("kestoravin_process_resident_bytes{name=\"helper\"} 3000\n"), std::string::npos);
  // The 20 heaviest by CPU (down to p8) and by memory (down to p6), each name once.
  EXPECT_NE(text.find("kestoravin_process_cpu_percent{name=\"p6\"} 6\n"), std::string::npos);
  // One byte is nowhere near the top by memory; it appears because the name leads by CPU.
  EXPECT_NE(text.find("kestoravin_process_resident_bytes{name=\"we\\\"ird\\\\name\\nx\"} 1\n"), std::string::npos);
  // By CPU the 20 places go to the odd name, helper and p25 to p8; by memory they go to p25 to p6.
  // So p5 misses both lists.
  EXPECT_EQ(text.find("{name=\"p5\"} "), std::string::npos);
  // The first and last match being the same place means there is exactly one such series.
  EXPECT_EQ(text.find("kestoravin_process_cpu_percent{name=\"helper\"}"), text.rfind("kestoravin_process_cpu_percent{name=\"helper\"}"));
  EXPECT_EQ(text.find("pid="), std::string::npos);
  s.memory_pressure = "unknown";  // absent, not a 0 that reads as "normal"
  EXPECT_EQ(render_metrics(s, score, SelfFigures{}).find("kestoravin_memory_pressure_level"), std::string::npos);
  // Every family is introduced by HELP and TYPE before its samples.
  std::set<std::string> typed;
  // The set is filled while reading downwards, so a sample standing above its own TYPE line fails
  // even if that line follows later.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Skips the 7 characters of "# TYPE " and takes the name up to the next space.
    if (line.rfind("# TYPE ", 0) == 0) typed.insert(line.substr(7, line.find(' ', 7) - 7));
    if (line.empty() || line[0] == '#') continue;
    // A sample's name ends at its labels or, without labels, at the space before the value.
    const std::string name = line.substr(0, line.find_first_of("{ "));
    EXPECT_TRUE(typed.count(name)) << line;
  }
}

namespace {

// A machine where every reading is known, with two processes of one name sharing the work.
kv::collector::SystemSnapshot busy_machine() {
  kv::collector::SystemSnapshot s;
  s.timestamp = 1700000000;
  s.cpu_count = 2;
  s.cpu_per_core = {100.0f, 12.5f};
  s.load_average = std::array<double, 3>{5.25, 4.5, 2.0};
  s.iowait_percent = 7.5f;
  // A known 0, which must still be exported, unlike a reading that was not taken.
  s.steal_percent = 0.0f;
  s.disk_read_rate = 1048576;
  s.disk_write_rate = 52428800;
  // The quote in the second interface name checks that labels other than process names are escaped
  // too.
  s.network = {{"eth0", 2000, 500.5}, {"wl\"an", 0, 0}};
  s.volumes = {{"/", 500ULL << 30, 20ULL << 30}, {"/home", 1ULL << 40, 900ULL << 30}};
  s.thermal = {"throttled", 70.0f, 2, 91.5f};
  // Every process gets the same 1024 bytes, and its optional rates stay unset until they are
  // filled in below.
  auto proc = [](std::uint32_t pid, const char* name, float cpu) {
    kv::collector::ProcessInfo p{pid, name, cpu, 1024, 0, "S", std::nullopt, 0};
    return p;
  };
  s.processes = {proc(10, "cc", 90), proc(11, "rsync", 1), proc(12, "rsync", 1), proc(13, "other", 0), proc(14, "quiet", 0)};
  // Entries 1 and 2 are both rsync, so their figures are expected as one series: 3000 + 1000 =
  // 4000 bytes written, and 5 + 2.5 = 7.5% of the GPU.
  s.processes[1].disk_write_rate = 3000, s.processes[1].disk_read_rate = 100, s.processes[1].net_send_rate = 700;
  s.processes[2].disk_write_rate = 1000;  // its read rate unknown: the name's read is what is known
  s.processes[3].disk_read_rate = 10, s.processes[3].net_receive_rate = 2e6;
  s.processes[4].disk_read_rate = 0, s.processes[4].disk_write_rate = 0;  // known idle: listed, as 0
  // An M-series GPU sharing the machine's memory, and a card that says only its clock.
  s.gpus = {{"gpu0", "Apple M2 Pro", 42.5f, 512ULL << 20, std::nullopt, std::nullopt, std::nullopt},
            {"card1", "Intel GPU", std::nullopt, std::nullopt, std::nullopt, 350.0f, std::nullopt}};
  s.processes[0].gpu_percent = 30.0f, s.processes[1].gpu_percent = 5.0f, s.processes[2].gpu_percent = 2.5f;
  s.processes[3].gpu_percent = 0.0f;  // uses none: not a series
  return s;
}

}  // namespace

// Each process but one leads by a single measure: CPU, memory, disk writing or sending. A choice
// made by CPU and memory alone would lose the writer and the talker, whose figures are 0 there.
TEST(Metrics, ProcessNamesAreChosenByEachMeasureWithoutIdleFillers) {
  kv::collector::SystemSnapshot s;
  auto proc = [](std::uint32_t pid, const char* name, float cpu, std::uint64_t rss) {
    return kv::collector::ProcessInfo{pid, name, cpu, rss, 0, "S", std::nullopt, 0};
  };
  s.processes = {proc(10, "busy", 50, 1), proc(11, "fat", 0, 8ULL << 30), proc(12, "idle", 0, 0), proc(13, "writer", 0, 0),
                 proc(14, "talker", 0, 0)};
  s.processes[3].disk_write_rate = 100;
  s.processes[4].net_send_rate = 5;
  // A reading of 0 is known but earns no place, and this process has nothing else to earn one
  // with.
  s.processes[2].disk_read_rate = 0;  // known, and idle
  const std::string text = render_metrics(s, std::nullopt, SelfFigures{});
  // The 0% line for "fat" is intended: it was chosen for its memory, and its CPU share is then
  // shown too.
  for (const char* line : {"kestoravin_process_cpu_percent{name=\"busy\"} 50\n", "kestoravin_process_cpu_percent{name=\"fat\"} 0\n",
                           "kestoravin_process_resident_bytes{name=\"fat\"} 8589934592\n",
                           "kestoravin_process_disk_write_bytes_per_second{name=\"writer\"} 100\n",
                           "kestoravin_process_network_send_bytes_per_second{name=\"talker\"} 5\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // Heaviest in neither: no series, not a row of zeros.
  EXPECT_EQ(text.find("{name=\"idle\"}"), std::string::npos) << text;
}

// Without counts there is no family at all, so a reader can tell that remote write is off from it
// being on with nothing sent.
TEST(Metrics, RemoteWriteCountsOnlyWhileItIsOn) {
  const kv::collector::SystemSnapshot s;
  EXPECT_EQ(render_metrics(s, std::nullopt, SelfFigures{}).find("kestoravin_remote_write"), std::string::npos);
  RemoteWriteCounts c;
  // too_old is 0 and still expected below: once the feature is on, every result has its series.
  c.sent = 120, c.queued = 3, c.refused = 2, c.resend_refused = 1, c.too_old = 0, c.queue_full = 7;
  // This overload renders an already built list of families, the form that takes the remote write
  // counts.
  const std::string text = render_metrics(metric_families(s, std::nullopt, SelfFigures{}, c));
  EXPECT_NE(text.find("# TYPE kestoravin_remote_write_samples_total counter\n"
                      "kestoravin_remote_write_samples_total{result=\"sent\"} 120\n"
                      "kestoravin_remote_write_samples_total{result=\"refused\"} 2\n"
                      "kestoravin_remote_write_samples_total{result=\"resend_refused\"} 1\n"
                      "kestoravin_remote_write_samples_total{result=\"too_old\"} 0\n"
                      "kestoravin_remote_write_samples_total{result=\"queue_full\"} 7\n"),
            std::string::npos)
      << text;
  // Queued samples can go down again, so they are a gauge of their own and not another result of
  // the counter.
  EXPECT_NE(text.find("# TYPE kestoravin_remote_write_queued_samples gauge\nkestoravin_remote_write_queued_samples 3\n"), std::string::npos);
}

TEST(Metrics, MachineAndProcessRatesWhereKnown) {
  // Where one direction of a process's disk or network use is known, the other is shown as 0:
  // "other" has only a read rate yet gets a write series, and rsync has only a send rate yet gets
  // a receive series.
  const std::string text = render_metrics(busy_machine(), std::nullopt, SelfFigures{});
  for (const char* line : {
           "kestoravin_cpu_core_usage_percent{cpu=\"0\"} 100\n",
           "kestoravin_cpu_core_usage_percent{cpu=\"1\"} 12.5\n",
           "kestoravin_load_average{minutes=\"1\"} 5.25\n",
           "kestoravin_load_average{minutes=\"5\"} 4.5\n",
           "kestoravin_load_average{minutes=\"15\"} 2\n",
           "kestoravin_cpu_iowait_percent 7.5\n",
           "kestoravin_cpu_steal_percent 0\n",
           "kestoravin_disk_read_bytes_per_second 1048576\n",
           "kestoravin_disk_write_bytes_per_second 52428800\n",
           "kestoravin_network_receive_bytes_per_second{interface=\"eth0\"} 2000\n",
           "kestoravin_network_send_bytes_per_second{interface=\"eth0\"} 500.5\n",
           "kestoravin_network_send_bytes_per_second{interface=\"wl\\\"an\"} 0\n",
           "kestoravin_volume_free_bytes{path=\"/\"} 21474836480\n",
           "kestoravin_volume_total_bytes{path=\"/home\"} 1099511627776\n",
           "kestoravin_thermal_throttled 1\n",
           "kestoravin_thermal_cpu_speed_limit_percent 70\n",
           "kestoravin_thermal_warning_level 2\n",
           "kestoravin_thermal_max_temperature_celsius 91.5\n",
           // By name, heaviest first, summed over the processes whose reading is known.
           "kestoravin_process_disk_write_bytes_per_second{name=\"rsync\"} 4000\n"
           "kestoravin_process_disk_write_bytes_per_second{name=\"other\"} 0\n"
           "kestoravin_process_disk_write_bytes_per_second{name=\"quiet\"} 0\n",
           "kestoravin_process_disk_read_bytes_per_second{name=\"rsync\"} 100\n",
           "kestoravin_process_network_receive_bytes_per_second{name=\"other\"} 2000000\n"
           "kestoravin_process_network_receive_bytes_per_second{name=\"rsync\"} 0\n",
           "kestoravin_gpu_utilization_percent{device=\"gpu0\",name=\"Apple M2 Pro\"} 42.5\n",
           "kestoravin_gpu_memory_used_bytes{device=\"gpu0\",name=\"Apple M2 Pro\"} 536870912\n",
           "kestoravin_gpu_frequency_mhz{device=\"card1\",name=\"Intel GPU\"} 350\n",
           "kestoravin_process_gpu_percent{name=\"cc\"} 30\n"
           "kestoravin_process_gpu_percent{name=\"rsync\"} 7.5\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  EXPECT_EQ(text.find("disk_read_bytes_per_second{name=\"cc\"}"), std::string::npos);  // nothing known of cc's disk
  EXPECT_EQ(text.find("network_receive_bytes_per_second{name=\"quiet\"}"), std::string::npos);
  // A figure no device gave is no series: no total for shared memory, no use for the Intel card.
  EXPECT_EQ(text.find("kestoravin_gpu_memory_total_bytes"), std::string::npos);
  EXPECT_EQ(text.find("kestoravin_gpu_utilization_percent{device=\"card1\""), std::string::npos);
  // A GPU share of 0 is dropped, unlike a disk rate of 0, which is listed.
  EXPECT_EQ(text.find("kestoravin_process_gpu_percent{name=\"other\"}"), std::string::npos);

  // Nothing known: no family at all, not a row of zeros.
  kv::collector::SystemSnapshot unknown;
  // One process with CPU and memory but no rates, so it is listed while its optional families must
  // stay out.
  unknown.processes = {{1, "a", 1, 1, 0, "S", std::nullopt, 0}};
  const std::string bare = render_metrics(unknown, std::nullopt, SelfFigures{});
  // Fragments, not full names, so one entry covers the machine's families as well as those per
  // process.
  for (const char* family : {"core_usage", "load_average", "iowait", "steal", "disk_", "network_", "volume_", "thermal_", "gpu"})
    EXPECT_EQ(bare.find(family), std::string::npos) << family;
  // A known state is enough for the throttling series, which is then 0; with no state it was
  // absent above.
  unknown.thermal.state = "nominal";
  EXPECT_NE(render_metrics(unknown, std::nullopt, SelfFigures{}).find("kestoravin_thermal_throttled 0\n"), std::string::npos);

  // Every new name passes the format's own linter.
  const auto promtool = kv::exec::capture({"/bin/sh", "-c", "command -v promtool"});
  // Skipping returns from the test, so these checks come last, after the ones that need no outside
  // tool.
  if (!promtool || promtool->out.empty()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  const auto file = std::filesystem::temp_directory_path() / ("kv-metrics-" + std::to_string(::getpid()) + ".txt");
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // promtool reads it.
  std::ofstream(file) << text;
  // The path is handed over as the shell's $0, so no character in it is read as shell syntax.
  const auto check = kv::exec::capture({"/bin/sh", "-c", "promtool check metrics < \"$0\"", file.string()});
  std::filesystem::remove(file);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->exit.success()) << check->out << check->err;
  // A successful exit is not enough: any remark printed on either stream counts as a failure too.
  EXPECT_EQ(check->out + check->err, "") << text;
}
