#pragma once
// What the remote-write tests share: enough protobuf reading to see what was pushed, and a server
// fixture that writes remote_write.json, runs commands and starts a real Prometheus.
#include <fmt/format.h>

#include <cmath>
#include <condition_variable>
#include <map>
#include <set>
#include <sstream>

#include "fleet/fleet.hpp"
#include "http/support.hpp"
#include "util/json.hpp"

namespace kv::test::fleet {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// --- just enough protobuf reading to see what was pushed ---
inline std::uint64_t varint(std::string_view& in) {
  std::uint64_t v = 0;
  for (int shift = 0; !in.empty(); shift += 7) {
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= std::uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}
// Calls f(field, bytes) for each length-delimited field and skips the others.
template <class F>
void fields(std::string_view in, F f) {
  while (!in.empty()) {
    const auto key = varint(in);
    const auto wire = key & 7;
    if (wire == 2) {
      const auto n = varint(in);
      f(key >> 3, in.substr(0, n));
      in.remove_prefix(std::min<std::size_t>(n, in.size()));
    } else if (wire == 1) {
      in.remove_prefix(std::min<std::size_t>(8, in.size()));
    } else {
      varint(in);
    }
  }
}
struct Pushed {
  std::map<std::string, std::string> labels;
  std::int64_t timestamp_ms = 0;
};
inline std::vector<Pushed> series_of(const std::string& compressed) {
  std::vector<Pushed> out;
  const auto raw = kv::fleet::uncompress(compressed);
  if (!raw) return out;
  fields(*raw, [&](std::uint64_t, std::string_view ts) {
    Pushed p;
    fields(ts, [&](std::uint64_t field, std::string_view part) {
      if (field == 1) {
        std::string name, value;
        fields(part, [&](std::uint64_t f, std::string_view s) { (f == 1 ? name : value) = std::string(s); });
        p.labels[name] = value;
      } else {
        std::string_view s = part.substr(std::min<std::size_t>(9, part.size()));  // the double: key and 8 bytes
        varint(s);
        p.timestamp_ms = static_cast<std::int64_t>(varint(s));
      }
    });
    out.push_back(std::move(p));
  });
  return out;
}
inline std::vector<std::int64_t> score_times(const std::string& body) {
  std::vector<std::int64_t> out;
  for (auto& p : series_of(body))
    if (p.labels["__name__"] == "kestoravin_score") out.push_back(p.timestamp_ms);
  return out;
}

class Fleet : public kv::test::ServerFixture {
 protected:
  static std::string installed(const std::string& tool) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
      if (access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return std::string(dir) + "/" + tool;
    return "";
  }
  static fs::path packaging() { return fs::path(KV_FIXTURES) / "../../packaging"; }

  void write_config(const std::string& url, const std::string& labels = "{}") {
    fs::create_directories(home_.data_dir());
    std::ofstream(home_.data_dir() / "remote_write.json")
        << R"({"enabled":true,"url":")" << url << R"(","bearer_token_file":null,"basic_user":null,"basic_password_file":null,"labels":)"
        << labels << R"(,"interval_seconds":60})";
  }
  kv::test::Child run(const std::vector<std::string>& args) { return kv::test::Child(home_, args, "cmd" + std::to_string(++runs_)); }
  int runs_ = 0;

  std::unique_ptr<kv::test::Spawned> start_prometheus(const std::string& prometheus, std::uint16_t port, int n) {
    const fs::path config = home_.dir() / "prometheus.yml";
    std::ofstream(config) << "global:\n  scrape_interval: 1m\n";
    return std::make_unique<kv::test::Spawned>(
        std::vector<std::string>{prometheus, "--config.file=" + config.string(), "--storage.tsdb.path=" + (home_.dir() / "tsdb").string(),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port), "--web.enable-remote-write-receiver"},
        home_.env(), home_.dir() / ("prom" + std::to_string(n) + ".out"), home_.dir() / ("prom" + std::to_string(n) + ".err"));
  }
  static kv::json::Generic query(std::uint16_t port, const std::string& q) {
    std::string encoded;
    for (unsigned char c : q) encoded += std::isalnum(c) ? std::string(1, char(c)) : fmt::format("%{:02X}", c);
    const kv::test::Reply r = kv::test::raw_exchange(
        port, "GET /api/v1/query?query=" + encoded + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");  // 1.0: a long reply is not chunked
    const auto j = kv::json::Generic::parse(r.body, nullptr, false);
    if (r.status != 200 || j.is_discarded() || !j.contains("data")) return kv::json::Generic::array();
    return j["data"]["result"];
  }
  kv::fleet::QueueState queue_state() { return kv::fleet::PushQueue(queue_dir()).state(); }
  fs::path queue_dir() { return home_.data_dir() / "remote_write_queue"; }
  // The times (ms) of the samples a range selector finds.
  static std::set<std::int64_t> stored_times(std::uint16_t port, const std::string& selector) {
    std::set<std::int64_t> out;
    for (const auto& series : query(port, selector))
      for (const auto& v : series["values"]) out.insert(static_cast<std::int64_t>(v[0].get<double>() * 1000.0 + 0.5));  // times are positive
    return out;
  }
  static bool ready(std::uint16_t port, std::chrono::seconds limit = std::chrono::seconds(30)) {
    for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(100)))
      if (raw_exchange(port, "GET /-/ready HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n").status == 200) return true;
    return false;
  }
};


// The times (ms) of one series' samples in a pushed body.
inline std::vector<std::int64_t> times_of(const std::string& body, const std::string& name) {
  std::vector<std::int64_t> out;
  for (auto& p : series_of(body))
    if (p.labels["__name__"] == name) out.push_back(p.timestamp_ms);
  return out;
}

// Every timestamp in the queue's files, delivered or not.
inline std::set<std::int64_t> queued_times(const fs::path& dir) {
  std::set<std::int64_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".q") continue;
    std::istringstream in(slurp(e.path()));
    for (std::string line; std::getline(in, line);)
      if (const auto sp = line.find(' '); sp != std::string::npos) out.insert(std::stoll(line.substr(0, sp)));
  }
  return out;
}

// A receiver in front of another: each request is forwarded whole, the far end's reply read, and
// held back delay(n) (n counts requests from 0) before it is passed on; the client may have given
// up meanwhile. One connection per request, each on its own thread, so a held reply holds up no other.
class DelayProxy {
 public:
  DelayProxy(std::uint16_t target, std::function<std::chrono::milliseconds(std::size_t)> delay)
      : target_(target), delay_(std::move(delay)) {
    fd_ = listen_on_loopback(port_);
    acceptor_ = std::thread([this] {
      for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0;) {
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, c, n = count_++] { handle(c, n); });
      }
    });
  }
  ~DelayProxy() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    acceptor_.join();
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/write"; }
  // The bodies the far end answered, in the order they were forwarded.
  std::vector<std::string> forwarded() {
    std::lock_guard lock(mu_);
    return forwarded_;
  }
  // Waits until `n` requests were forwarded and answered by the far end, or `limit` passed.
  bool wait_forwarded(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return forwarded_.size() >= n; });
  }

 private:
  static std::string read_message(int fd) {
    std::string data;
    char buf[65536];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || data.size() < want) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      const auto head = data.find("\r\n\r\n");
      if (head != std::string::npos && want == std::string::npos) {
        std::string lower = data.substr(0, head);
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const auto cl = lower.find("content-length:");
        want = head + 4 + (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15)));
      }
    }
    return data;
  }
  void handle(int client, std::size_t n) {
    timeval tv{10, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string request = read_message(client);
    const int far = connect_to(target_);
    std::string reply;
    if (far >= 0) {
      setsockopt(far, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      send(far, request.data(), request.size(), MSG_NOSIGNAL);
      reply = read_message(far);
      close(far);
    }
    const auto head = request.find("\r\n\r\n");
    {
      std::unique_lock lock(mu_);
      if (!reply.empty() && head != std::string::npos) forwarded_.push_back(request.substr(head + 4));
      cv_.notify_all();
      cv_.wait_for(lock, delay_(n), [&] { return stop_; });
    }
    // One request per connection: the client must not send the next one here.
    if (const auto eol = reply.find("\r\n"); eol != std::string::npos) reply.insert(eol + 2, "Connection: close\r\n");
    send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(client);
  }

  std::uint16_t target_;
  std::function<std::chrono::milliseconds(std::size_t)> delay_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::size_t count_ = 0;
  std::vector<std::string> forwarded_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace kv::test::fleet
