#pragma once
// The open connections and which of them wait for a request. Each costs a descriptor; past the
// cap, the connection that has waited longest makes room, so idle keep-alives (or a flood of
// silent ones) can never lock out a fresh request.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

namespace kv::server {

constexpr std::size_t kConnectionCap = 512;

// At most kConnectionCap and never more than a quarter of the descriptor limit: the rest stay
// free for the sampler, day files and tools.
std::size_t connection_cap(const rlimit& nofile);
std::size_t connection_cap();  // for this process's current limit

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  explicit ConnectionTable(std::size_t cap) : cap_(cap) {}

  struct Admission {
    bool admitted = false;
    std::optional<Id> evict;  // close this one first (it is already forgotten here)
  };
  // A new connection starts out idle (waiting for its first request).
  Admission admit(Id id, Clock::time_point now);
  // Whether admit would take a connection now (under the cap, or one waiting to make room). While
  // it would not, new connections are left waiting in the kernel's backlog.
  bool has_room() const;
  void idle(Id id, Clock::time_point now);
  void busy(Id id);
  void remove(Id id);
  std::size_t size() const { return open_.size(); }
  std::size_t cap() const { return cap_; }

 private:
  struct Entry {
    bool idle = true;
    Clock::time_point since;
  };
  std::size_t cap_;
  std::map<Id, Entry> open_;
};

}  // namespace kv::server
