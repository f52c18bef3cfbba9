// One push of a 650-process machine: the series, the WriteRequest, snappy, the queue on disk and
// the POST to a receiver on loopback, next to the snapshot the sampler takes every 3 s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "bench_util.hpp"
#include "fleet/fleet.hpp"
#include "server/metrics.hpp"

namespace {

// A synthetic machine: 650 processes under ~220 names, as on a developer's laptop (many helpers
// share a name).
kv::collector::SystemSnapshot machine() {
  kv::collector::SystemSnapshot s;
  // The same instant as the 1700000000250 ms that BM_PushEncode stamps on its samples:
  // 1700000000.25 s times 1000.
  s.timestamp = 1700000000.25;
  s.cpu_percent = 23.5f;
  s.cpu_count = 10;
  s.memory_total = 32ULL << 30;
  s.memory_used = 21ULL << 30;
  s.memory_percent = 65.6f;
  s.memory_pressure = "normal";
  // 650 is 2 * 220 + 210, so names 0 to 209 occur three times and 210 to 219 twice. The CPU
  // figures run from 0.0 to 9.9: i = 3 gives 111 % 100 = 11, hence 1.1.
  for (std::uint32_t i = 0; i < 650; ++i)
    s.processes.push_back({1000 + i, "process-name-" + std::to_string(i % 220), static_cast<float>((i * 37) % 100) / 10.0f,
                           (64ULL << 20) + i * 4096, 0, "S", std::nullopt, 0});
  return s;
}

kv::score::PerformanceScore score() {
  kv::score::PerformanceScore p;
  p.overall = 82.5f;
  // In each row the third number is the first times the second over 100, as in 90 * 30 / 100 = 27.
  p.components = {{"CPU Headroom", 90, 30, 27, ""}, {"Memory Pressure", 80, 25, 20, ""}, {"Disk I/O", 90, 15, 13.5f, ""},
                  {"Swap Usage", 100, 15, 15, ""}, {"Process Efficiency", 50, 15, 7.5f, ""}};
  return p;
}

// Answers every request with 204 once the whole body is in.
class Receiver {
 public:
  Receiver() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one; getsockname then reads it back
    // for port().
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    // Started last, once the socket listens and port_ is set, as the thread uses this object's
    // members. It serves one connection at a time and ends when accept fails, which the destructor
    // brings about.
    thread_ = std::thread([this] {
      for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0;) {
        std::string data;
        char buf[65536];
        // Stays npos until the blank line after the headers has arrived, since the body's length
        // is unknown before then. A peer that closes early ends the loop through recv returning 0.
        std::size_t want = std::string::npos;
        for (ssize_t n; (want == std::string::npos || data.size() < want) && (n = recv(c, buf, sizeof buf, 0)) > 0;) {
          data.append(buf, static_cast<std::size_t>(n));
          const auto head = data.find("\r\n\r\n");
          if (head != std::string::npos && want == std::string::npos) {
            const auto cl = data.find("Content-Length: ");
            // The total to wait for: with the blank line at offset 150 and a Content-Length of
            // 5000, 150 + 4 + 5000 = 5154 bytes. 16 is the length of "Content-Length: ", and stoul
            // stops at the line's end. Without that header the request ends at the blank line.
            want = head + 4 + (cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 16)));
          }
        }
        const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        // The size less one leaves out the string's closing NUL. MSG_NOSIGNAL makes a client that
        // has already gone an error return instead of a SIGPIPE that would end the benchmark.
        send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~Receiver() {
    // On Linux this wakes the thread blocked in accept, which close alone would not do, and the
    // join below would then wait forever. The join itself is required: destroying a joinable
    // std::thread terminates the process.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

void BM_PushEncode(benchmark::State& state) {
  const auto snap = machine();
  const auto sc = score();
  const std::vector<kv::server::MetricLabel> labels{{"instance", "mac-01"}, {"job", "kestoravin"}, {"team", "web"}};
  // Carry the last pass's sizes out of the loop to the counters.
  std::size_t raw = 0, body = 0;
  for (auto _ : state) {
    const auto families = kv::server::metric_families(snap, sc, kv::server::SelfFigures{1.5, 8 << 20, 100});
    const auto encoded = kv::fleet::encode_write_request(families, labels, 1700000000250);
    const auto compressed = kv::fleet::compress(encoded);
    raw = encoded.size();
    body = compressed.size();
    benchmark::DoNotOptimize(compressed);
  }
  state.counters["raw_bytes"] = static_cast<double>(raw);
  state.counters["body_bytes"] = static_cast<double>(body);
}

// The whole of one push as the server does it: series, encoding, queue append, delivery, state.
void BM_PushSend(benchmark::State& state) {
  Receiver receiver;
  const auto dir = std::filesystem::temp_directory_path() / ("kv-bench-push-" + std::to_string(::getpid()));
  // The queue must start empty: leftovers would be delivered too and upset the count of one per
  // pass checked at the end.
  std::filesystem::remove_all(dir);
  kv::fleet::PushQueue queue(dir);
  kv::fleet::RemoteWriteConfig config;
  config.enabled = true;
  config.url = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/api/v1/write";
  const auto snap = machine();
  const auto sc = score();
  const auto labels = kv::fleet::push_labels(config, "mac-01");
  std::int64_t ts = 1700000000000;
  std::int64_t sent = 0;
  for (auto _ : state) {
    // Moves on a minute per pass, so each queued body has a timestamp of its own. deliver gets the
    // same clock in seconds.
    ts += 60000;
    const auto families = kv::server::metric_families(snap, sc, kv::server::SelfFigures{1.5, 8 << 20, 100});
    (void)queue.append(ts, kv::fleet::compress(kv::fleet::encode_write_request(families, labels, ts)));
    queue.trim(ts);
    sent += static_cast<std::int64_t>(kv::fleet::deliver(queue, config, kv::fleet::send_body, static_cast<std::uint64_t>(ts / 1000)).sent);
  }
  if (sent != state.iterations()) state.SkipWithError("not every push was delivered");
  std::filesystem::remove_all(dir);
}

// Catching up after an hour away at the shortest interval (15 s: 240 sample sets waiting): the
// queue drained to a receiver on loopback as the pusher does it, beside the floor of the same
// bodies POSTed one request each with no queue at all.
void BM_CatchUpAfterAnHour(benchmark::State& state) {
  Receiver receiver;
  const auto dir = std::filesystem::temp_directory_path() / ("kv-bench-catchup-" + std::to_string(::getpid()));
  kv::fleet::RemoteWriteConfig config;
  config.enabled = true;
  config.url = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/api/v1/write";
  const auto snap = machine();
  const auto sc = score();
  const auto labels = kv::fleet::push_labels(config, "mac-01");
  constexpr int kSets = 240;
  std::vector<std::pair<std::int64_t, std::string>> bodies;
  std::size_t series = 0;
  for (int i = 0; i < kSets; ++i) {
    const std::int64_t ts = 1700000000000 + i * 15000LL;
    const auto families = kv::server::metric_families(snap, sc, kv::server::SelfFigures{1.5, 8 << 20, 100});
    // Reset for each set, so the figure is the series in one set and not the sum over all 240.
    series = 0;
    for (const auto& f : families) series += f.samples.size();
    bodies.emplace_back(ts, kv::fleet::compress(kv::fleet::encode_write_request(families, labels, ts)));
  }
  double catch_up_s = 0, floor_s = 0;
  for (auto _ : state) {
    // Refilling the queue is left out of the library's timing. Each pass needs a full one, as the
    // pass before drained it.
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    kv::fleet::PushQueue queue(dir);
    for (const auto& [ts, body] : bodies) (void)queue.append(ts, body);
    state.ResumeTiming();
    // The library's own time covers both the drain and the floor, so each gets a separate
    // stopwatch for its counter.
    auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    // One call may send only part of the queue, so the counts are added up until all 240 are out.
    // The cap of 100 calls keeps a failing delivery from looping forever.
    for (int pass = 0; pass < 100 && sent < kSets; ++pass) sent += kv::fleet::deliver(queue, config, kv::fleet::send_body, 1).sent;
    catch_up_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (sent != kSets) state.SkipWithError("not every sample set was delivered");
    start = std::chrono::steady_clock::now();
    for (const auto& [ts, body] : bodies) benchmark::DoNotOptimize(kv::fleet::send_body(config, body));
    floor_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double n = static_cast<double>(state.iterations());
  // The times are summed over all passes, hence the factor n: 3 passes of 240 sets in 1.8 s give
  // 400 sets per second.
  state.counters["sets_per_s"] = kSets * n / catch_up_s;
  state.counters["samples_per_s"] = static_cast<double>(kSets * series) * n / catch_up_s;
  state.counters["floor_sets_per_s"] = kSets * n / floor_s;
  state.counters["series_per_set"] = static_cast<double>(series);
  std::filesystem::remove_all(dir);
}

}  // namespace

// Wall time, because a push also waits for the disk and the receiver's thread, which this thread's
// CPU time would miss. The pass count is fixed because each pass sends 240 bodies twice.
BENCHMARK(BM_CatchUpAfterAnHour)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PushEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushSend)->UseRealTime()->Unit(benchmark::kMicrosecond);
