// A 30-day history query as the page makes it: over HTTP to a real `serve`, against 31 day files of
// 1440 minute lines with 16 process groups each (disk and network fields in every one, names
// drawn from a few thousand), side by side with the floor of merely reading
// those bytes (`cat` of the files into /dev/null, page cache warm) in the same run. Reports the
// first query after a start (the very first start, which reads only JSON, and a later one, which
// reads the finished days' binary forms), the repeated query beside a bare loopback sender of the
// same bytes (moving the reply at all), the server's resident memory idle, after five queries and
// after 100 concurrent range requests (with its peak); then the first and repeated query as the
// page makes it, accepting gzip, and the compressed reply's size.
// KV_BENCH_SERVER overrides the binary (to measure another build side by side).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "history/history.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using kv::bench::kNames;
using kv::bench::median;

std::vector<std::string> write_days(const fs::path& dir) {
  fs::create_directories(dir);
  const double now = kv::timeutil::now_epoch();
  std::vector<std::string> files;
  for (int day = 0; day < 31; ++day) {
    const fs::path f = dir / kv::history::day_file_name(static_cast<std::time_t>(now) - day * 86400);
    std::ofstream out(f);
    for (int m = 1440; m >= 1; --m) {
      kv::history::AggPoint p;
      p.ts = now - day * 86400.0 - m * 60.0 + 0.25;
      p.cpu = static_cast<float>((m * 7) % 100) + 0.123f;
      p.mem = 61.5f;
      p.mem_used = 10485760000ULL + static_cast<unsigned>(m) * 4096ULL;
      p.mem_total = 17179869184ULL;
      for (int i = 0; i < 16; ++i) {
        // A few thousand names: the common ones and builds' and tools' one-off names.
        const int k = (m * 7 + i * 131 + day * 17) % 3000;
        const std::string name = k < 20 ? kNames[k] : std::string(kNames[k % 20]) + "-" + std::to_string(k);
        kv::history::ProcPoint pp{kv::history::Name::of(name), 40.0f / static_cast<float>(i + 1) + 0.37f,
                                  209715200ULL * static_cast<unsigned>(i + 1) + static_cast<unsigned>(m)};
        pp.io[kv::history::kDiskRead] = static_cast<float>((m * 13 + i) % 5000000);
        pp.io[kv::history::kDiskWrite] = static_cast<float>((m * 29 + i) % 9000000);
        pp.io[kv::history::kNetReceive] = static_cast<float>((m * 7 + i) % 300000);
        pp.io[kv::history::kNetSend] = static_cast<float>((m * 11 + i) % 120000);
        p.procs.push_back(pp);
      }
      out << kv::history::serialize_point(p) << '\n';
    }
    files.push_back(f.string());
  }
  return files;
}

// One request on a fresh connection; the whole reply, or empty when the server is not there.
// With `total`, only the reply's first read is kept and its size counted: the measured requests
// read into one buffer and drop it, as the cat floor does, so that growing a string of megabytes
// on the client side is not part of the figure.
std::string get(std::uint16_t port, const std::string& target, std::size_t* total = nullptr, bool gzip = false) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            (gzip ? "\r\nAccept-Encoding: gzip, deflate, br, zstd" : "") + "\r\nConnection: close\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[1 << 17];  // as cat reads
      if (total) *total = 0;
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        if (!total || reply.empty()) reply.append(buf, static_cast<std::size_t>(n));
        if (total) *total += static_cast<std::size_t>(n);
      }
    }
  }
  close(fd);
  return reply;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The same number of bytes as a reply, sent by a bare loopback sender in this process to the same
// client: what moving the reply costs whoever serves it (the repeated query's own floor).
double loopback_ms(std::size_t bytes) {
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 8) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(lfd);
    return 0;
  }
  const std::string body(bytes, 'x');
  constexpr int kRounds = 9;
  std::thread sender([&] {
    for (int i = 0; i < kRounds; ++i) {
      const int c = accept(lfd, nullptr, nullptr);  // nothing is spawned meanwhile
      if (c < 0) return;
      char req[4096];
      if (read(c, req, sizeof req) < 0) {
        close(c);
        continue;
      }
      for (std::size_t off = 0; off < body.size();) {
        const ssize_t w = write(c, body.data() + off, body.size() - off);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
      close(c);
    }
  });
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    std::size_t got = 0;
    const auto t = Clock::now();
    get(ntohs(a.sin_port), "/", &got);
    times.push_back(ms_since(t));
  }
  sender.join();
  close(lfd);
  return median(times);
}

// `cat` of every file into /dev/null: process start included, as a user's shell would run it.
double cat_ms(const std::vector<std::string>& files) {
  std::vector<std::string> args{"cat"};
  args.insert(args.end(), files.begin(), files.end());
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto t = Clock::now();
  pid_t pid;
  const int rc = posix_spawnp(&pid, "cat", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return 0;
  waitpid(pid, nullptr, 0);
  return ms_since(t);
}

// Starts `serve` on the port with HOME at home; its pid once it answers, or -1.
pid_t start_server(const fs::path& home, std::uint16_t port) {
  std::string home_env = "HOME=" + home.string(), path_env = "PATH=/nonexistent:/usr/bin:/bin";
  std::vector<char*> envp{home_env.data(), path_env.data()};
  std::string tz_env;
  if (const char* tz = std::getenv("TZ")) envp.push_back((tz_env = std::string("TZ=") + tz).data());
  envp.push_back(nullptr);
  const char* bin_env = std::getenv("KV_BENCH_SERVER");
  std::string bin = bin_env ? bin_env : KV_BINARY, serve = "serve", flag = "--port", p = std::to_string(port);
  char* argv[] = {bin.data(), serve.data(), flag.data(), p.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (get(port, "/api/health").find("200 OK") == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up is not what is measured
  return pid;
}

void stop_server(pid_t pid) {
  kill(pid, SIGTERM);  // a server started by start_server
  waitpid(pid, nullptr, 0);
}

void BM_History30dHttp(benchmark::State& state) {
  const fs::path home = fs::temp_directory_path() / ("kv-bench-http-" + std::to_string(::getpid()));
  const auto files = write_days(kv::bench::data_dir_for_home(home) / "history");
  const std::uint16_t port = kv::bench::free_port();
  for (auto _ : state) {
    // The very first start parses every day's JSON lines and leaves the finished days' binary
    // forms behind; every later start reads those. The later start is the one users meet.
    pid_t pid = start_server(home, port);
    if (pid < 0) {
      state.SkipWithError("cannot start the server");
      break;
    }
    std::size_t bytes = 0;
    auto t = Clock::now();
    get(port, "/api/history?range=30d", &bytes);
    const double json_first_ms = ms_since(t);
    stop_server(pid);
    if ((pid = start_server(home, port)) < 0) {
      state.SkipWithError("cannot start the server again");
      break;
    }

    for (int i = 0; i < 2; ++i) cat_ms(files);  // the page cache is warm for both sides
    std::vector<double> cats;
    for (int i = 0; i < 7; ++i) cats.push_back(cat_ms(files));
    state.counters["idle_rss_mib"] = kv::bench::process_rss_mib(pid);

    t = Clock::now();
    std::size_t first_bytes = 0;
    const std::string first = get(port, "/api/history?range=30d", &first_bytes);
    const double first_ms = ms_since(t);
    if (first.find("200 OK") == std::string::npos || first_bytes < 100000) state.SkipWithError("bad first reply");
    std::vector<double> repeated;
    for (int i = 0; i < 4; ++i) {
      t = Clock::now();
      get(port, "/api/history?range=30d", &bytes);
      repeated.push_back(ms_since(t));
    }
    state.counters["rss_after_5_mib"] = kv::bench::process_rss_mib(pid);
    for (int i = 0; i < 16; ++i) {
      t = Clock::now();
      get(port, "/api/history?range=30d", &bytes);
      repeated.push_back(ms_since(t));
    }
    // 100 day-range requests at once (many tabs, or a script): the lanes bound the work in flight,
    // so the server stays near its idle size.
    const char* targets[] = {"/api/history?range=30d"};
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 100; ++i)
      clients.emplace_back([&, i] {
        std::size_t n = 0;
        if (get(port, targets[i % std::size(targets)], &n).find(" 503 ") != std::string::npos) ++refused;
      });
    for (auto& c : clients) c.join();
    state.counters["rss_after_100_concurrent_mib"] = kv::bench::process_rss_mib(pid);
    state.counters["peak_rss_mib"] = kv::bench::process_peak_rss_mib(pid);
    state.counters["concurrent_refused"] = refused.load();
    stop_server(pid);

    // As the page asks (it always accepts gzip): the first query after a start is answered plain
    // and starts the reply's gzip member in the background; once it is ready the later ones share it.
    if ((pid = start_server(home, port)) < 0) {
      state.SkipWithError("cannot start the server for the gzip queries");
      break;
    }
    t = Clock::now();
    const auto asked = t;
    get(port, "/api/history?range=30d", &bytes, true);
    const double gzip_first_ms = ms_since(t);
    std::size_t gzip_bytes = 0;
    bool ready = false;
    while (!ready && Clock::now() - asked < std::chrono::seconds(5)) {
      ready = get(port, "/api/history?range=30d", &gzip_bytes, true).find("Content-Encoding: gzip") != std::string::npos;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double gzip_ready_ms = ms_since(asked);
    if (!ready) state.SkipWithError("the gzip member was never made");
    std::vector<double> gzip_repeated;
    for (int i = 0; i < 20; ++i) {
      t = Clock::now();
      get(port, "/api/history?range=30d", &bytes, true);
      gzip_repeated.push_back(ms_since(t));
    }
    state.counters["gzip_rss_after_21_mib"] = kv::bench::process_rss_mib(pid);
    stop_server(pid);
    state.counters["gzip_first_ms"] = gzip_first_ms;
    state.counters["gzip_ready_ms"] = gzip_ready_ms;
    state.counters["gzip_repeated_ms"] = median(gzip_repeated);
    state.counters["gzip_reply_kib"] = static_cast<double>(gzip_bytes) / 1024.0;
    state.counters["cat_ms"] = median(cats);
    state.counters["json_first_ms"] = json_first_ms;
    state.counters["first_ms"] = first_ms;
    state.counters["repeated_ms"] = median(repeated);
    state.counters["reply_kib"] = static_cast<double>(first_bytes) / 1024.0;
    state.counters["loopback_ms"] = loopback_ms(first_bytes);
  }
  fs::remove_all(home);
}

}  // namespace

BENCHMARK(BM_History30dHttp)->Iterations(1)->Unit(benchmark::kMillisecond);
