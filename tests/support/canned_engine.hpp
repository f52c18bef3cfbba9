#pragma once
// A container engine's API of the test's own on a unix socket: each request gets the reply its
// path is given (any path not given: 404), or none at all from a hung engine.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::test {

class CannedEngine {
 public:
  enum class Mode { Answer, Hang };

  CannedEngine(const std::filesystem::path& socket, Mode mode = Mode::Answer) : path_(socket), mode_(mode) {
    std::filesystem::remove(path_);
    // No SOCK_CLOEXEC or accept4 on macOS: close-on-exec is set after the call.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedEngine() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
    std::filesystem::remove(path_);
  }

  // The body for a path that starts with `prefix` (the query left out of the match).
  void answer(const std::string& prefix, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    replies_[prefix] = {status, std::move(body)};
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string path() const { return path_.string(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ::fcntl(c, F_SETFD, FD_CLOEXEC);
      if (mode_ == Mode::Hang) {
        held_.push_back(c);  // read nothing, answer nothing, keep it open
        continue;
      }
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) return;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    const auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    const std::string line = req.substr(0, sp2);
    std::string target = req.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string path = target.substr(0, target.find('?'));
    int status = 404;
    std::string body = R"({"message":"no such thing"})";
    {
      std::lock_guard lock(mu_);
      requests_.push_back(line);
      std::size_t best = 0;
      for (const auto& [prefix, reply] : replies_)
        if (path.rfind(prefix, 0) == 0 && prefix.size() >= best) {
          best = prefix.size();
          status = reply.first;
          body = reply.second;
        }
    }
    const std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    write_all(c, head);
    if (status != 204) write_all(c, body);
  }
  static void write_all(int c, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;  // the client gave up (an answer it refused)
      off += static_cast<std::size_t>(n);
    }
  }

  std::filesystem::path path_;
  Mode mode_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> held_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::vector<std::string> requests_;
};

}  // namespace kv::test
