/*
 * Drives a running server as a client would and stands in for the outside programs it talks to.
 * ServerFixture picks a port, starts the binary with start() and returns only after a connection
 * succeeds or the tries run out; request() then builds HTTP text that raw_exchange sends over a
 * new connection and parses into a Reply. Changes to the home's environment must come before
 * start(), as the child gets its environment when spawned. Spawned runs other programs, while
 * Receiver takes requests on its own thread and shares what it recorded with the test under a
 * mutex.
 */
#pragma once
// The dashboard server over real sockets: a `serve` on a free loopback port, HOME in a
// temporary folder, fake tools first on PATH.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "support/child.hpp"
#include "support/loopback.hpp"

namespace kv::test {

// Returns a connected socket that the caller must close, or -1 when nothing accepts on the port.
inline int connect_to(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A status of 0 means that no complete reply head was read.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // The lookup is exact, so `name` must be in lower case. A missing header and an empty one both
  // give "".
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Sends raw request text and reads the reply until the server closes the connection.
inline Reply raw_exchange(std::uint16_t port, const std::string& raw) {
  Reply r;
  const int fd = connect_to(port);
  if (fd < 0) return r;
  // The ten seconds apply to each recv, not to the whole exchange. A timeout ends the loop, and
  // whatever has come by then is parsed.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test program.
  send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string data;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) data.append(buf, static_cast<std::size_t>(n));
  close(fd);
  const auto head_end = data.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters long, with the status at offsets 9 to 11.
  if (data.size() < 12 || head_end == std::string::npos) return r;
  r.status = std::stoi(data.substr(9, 3));
  std::size_t pos = data.find("\r\n") + 2;
  // The last header line ends at head_end itself, so pos then becomes head_end + 2 and the loop
  // stops. Without headers pos starts there and the loop is skipped.
  while (pos < head_end) {
    const auto eol = data.find("\r\n", pos);
    const std::string line = data.substr(pos, eol - pos);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A header sent twice keeps its last value.
    r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    pos = eol + 2;
  }
  r.body = data.substr(head_end + 4);
  return r;
}

class ServerFixture : public ::testing::Test {
 protected:
  ServerFixture() : home_(::testing::UnitTest::GetInstance()->current_test_info()->name()), port_(free_port()) {}

  void start(std::vector<std::string> extra_args = {}) {
    std::vector<std::string> args{"serve", "--port", std::to_string(port_)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    child_ = std::make_unique<kv::test::Child>(home_, args);
    wait_until_listening();
  }
  void wait_until_listening() {
    // 200 tries with 50 ms between them give the server about ten seconds. FAIL only returns from
    // this function, so a test that called start() carries on unless it checks for the failure.
    for (int i = 0; i < 200; ++i) {
      const int fd = connect_to(port_);
      if (fd >= 0) {
        close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "server did not start: " << child_->err();
  }
  // Puts a folder of fake tools first on the server's PATH.
  void prepend_path(const std::filesystem::path& dir) {
    for (auto& e : home_.env())
      if (e.rfind("PATH=", 0) == 0) e = "PATH=" + dir.string() + ":" + e.substr(5);
  }
  // Writes an executable shell script.
  static void write_tool(const std::filesystem::path& path, const std::string& script) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before it is made executable.
    std::ofstream(path) << script;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  ~ServerFixture() override {
    // Interrupts and waits while the home folder still exists; child_ is null if the test never
    // called start().
    if (child_) child_->interrupt();
  }

  // Each line in extra_headers must end with "\r\n". Connection: close matters because
  // raw_exchange reads until the server closes.
  Reply request(const std::string& method, const std::string& target, const std::string& extra_headers = "",
                const std::string& body = "") {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nConnection: close\r\n" + extra_headers;
    if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return raw_exchange(port_, raw + "\r\n" + body);
  }

  // Declared before child_, so it is destroyed after it and the folder outlasts the process.
  kv::test::TempHome home_;
  std::uint16_t port_;
  std::unique_ptr<kv::test::Child> child_;
};

// Any program started with the test's environment; output to files, ended when dropped.
class Spawned {
 public:
  Spawned(const std::vector<std::string>& args, std::vector<std::string> env, const std::filesystem::path& out,
          const std::filesystem::path& err)
      : out_(out), err_(err) {
    // argv needs writable strings, hence the copy, which must live until the spawn call.
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& x : a) argv.push_back(x.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The program is looked up on this process's PATH, not on the one in `env`.
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Spawned() {
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGKILL);  // started above
      // Reaps the killed child so that no zombie stays behind.
      waitpid(pid_, nullptr, 0);
    }
  }
  // Asks it to end (a signal it handles, for a clean shutdown) and waits.
  int stop(int sig) {
    if (pid_ > 0 && !done_) kill(pid_, sig);  // started above
    return wait();
  }
  // Exit status, or 128 + signal.
  int wait() {
    int st = 0;
    if (pid_ <= 0) return -1;
    if (!done_) waitpid(pid_, &st, 0);
    done_ = true;
    // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // A copy would signal and reap the same pid a second time.
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  bool started() const { return pid_ > 0; }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  bool done_ = false;
};

// A webhook receiver on 127.0.0.1: counts the POSTs it gets and answers each with `status`, or
// the n-th (from 0) with status_for(n).
class Receiver {
 public:
  explicit Receiver(int status, std::string reply_body = "nope")
      : Receiver([status](std::size_t) { return status; }, std::move(reply_body)) {}
  explicit Receiver(std::function<int(std::size_t)> status_for, std::string reply_body = "nope")
      : Receiver([f = std::move(status_for)](std::size_t n, const std::string&) { return f(n); }, std::move(reply_body)) {}
  // The status from the request's number and body.
  explicit Receiver(std::function<int(std::size_t, const std::string&)> status_for, std::string reply_body = "nope")
      : status_for_(std::move(status_for)), reply_body_(std::move(reply_body)) {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~Receiver() {
    stop_ = true;
    // accept has no timeout, so shutting the socket down is what wakes the thread. The join then
    // waits for a request in hand before the members go.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  // The bodies once `n` have come, or what came within `limit`: a server's timers run late on a
  // busy machine, so tests wait for the sends rather than for a set time.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> bodies_once(
      std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(40)) {
    // The lock is free between polls, so serve() can add entries. The result may hold more than
    // `n`, or fewer after the limit.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && bodies().size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return bodies();
  }
  // Extra reply header lines ("Name: value\r\n"...) for the n-th request; set before any arrives.
  void reply_headers(std::function<std::string(std::size_t)> f) {
    std::lock_guard lock(mu_);
    headers_for_ = std::move(f);
  }
  // The request lines and headers, one entry per request.
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  // Takes one connection at a time and one request on each, so request numbers follow the order of
  // acceptance.
  void serve() {
    while (!stop_) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string data;
      char buf[4096];
      // npos means that the end of the headers has not been seen yet.
      std::size_t want = std::string::npos;
      for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;) {
        data.append(buf, static_cast<std::size_t>(n));
        const auto head = data.find("\r\n\r\n");
        if (head != std::string::npos && want == std::string::npos) {
          std::string lower = data.substr(0, head);
          for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          const auto cl = lower.find("content-length:");
          // With the blank line at 100 and a length of 20, want is 100 + 4 + 20 = 124. Only the
          // head is searched, so the same text in a body cannot match.
          want = head + 4 + (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15)));
        }
        if (want != std::string::npos && data.size() >= want) break;
      }
      int status = 0;
      std::string extra;
      {
        // Both callbacks run under this lock, so they must not call bodies() or heads(), which
        // would lock it again. The request is recorded before the reply goes out, so a client that
        // has its answer finds the entry there.
        std::lock_guard lock(mu_);
        const auto head = data.find("\r\n\r\n");
        bodies_.emplace_back(std::chrono::steady_clock::now(), data.substr(head + 4));
        status = status_for_(bodies_.size() - 1, bodies_.back().second);
        if (headers_for_) extra = headers_for_(bodies_.size() - 1);
        heads_.push_back(data.substr(0, head));
      }
      const std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(reply_body_.size()) +
                                "\r\nConnection: close\r\n" + extra + "\r\n" + reply_body_;
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  }
  std::function<int(std::size_t, const std::string&)> status_for_;
  std::function<std::string(std::size_t)> headers_for_;
  std::string reply_body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards bodies_, heads_ and headers_for_. An index means the same request in bodies_ and
  // heads_.
  std::mutex mu_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> bodies_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace kv::test
