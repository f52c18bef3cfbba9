#pragma once
// One run of a slow tool shared by everyone who asked while it ran.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace kv::server {

template <class T>
class SingleFlight {
 public:
  using Clock = std::chrono::steady_clock;

  // The result of a run that was still going at `asked` (joined, or finished since), else of a
  // new run by this caller. Never two runs at once.
  template <class Run>
  T get(Clock::time_point asked, Run&& run) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (finished_ && *finished_ >= asked) return value_;
      if (!running_) break;
      cv_.wait(lock);
    }
    running_ = true;
    lock.unlock();
    std::optional<T> fresh;
    try {
      fresh.emplace(run());
    } catch (...) {
      lock.lock();
      running_ = false;
      cv_.notify_all();
      throw;
    }
    lock.lock();
    value_ = std::move(*fresh);
    finished_ = Clock::now();
    running_ = false;
    cv_.notify_all();
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  std::optional<Clock::time_point> finished_;
  T value_{};
};

}  // namespace kv::server
