/*
 * Tracks open connections up to a cap and picks which idle one gives way to a newcomer. The caller
 * reports state changes through idle, busy and remove; the table itself closes nothing.
 */
#include "server/connections.hpp"

#include <algorithm>

namespace kv::server {

std::size_t connection_cap(const rlimit& nofile) {
  if (nofile.rlim_cur == RLIM_INFINITY) return kConnectionCap;
  // A limit of 1024 gives 256 and 4096 gives the full 512; the floor of 1 covers limits below 4.
  return std::clamp<std::size_t>(static_cast<std::size_t>(nofile.rlim_cur / 4), 1, kConnectionCap);
}

std::size_t connection_cap() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 64;  // the smallest common limit, 256, over four
  return connection_cap(rl);
}

ConnectionTable::Admission ConnectionTable::admit(Id id, Clock::time_point now) {
  Admission a;
  if (open_.size() >= cap_) {
    auto oldest = open_.end();
    for (auto it = open_.begin(); it != open_.end(); ++it)
      if (it->second.idle && (oldest == open_.end() || it->second.since < oldest->second.since)) oldest = it;
    if (oldest == open_.end()) return a;  // every connection is being answered: refuse the new one
    a.evict = oldest->first;
    open_.erase(oldest);
  }
  open_[id] = Entry{true, now};
  a.admitted = true;
  return a;
}

bool ConnectionTable::has_room() const {
  if (open_.size() < cap_) return true;
  for (const auto& [id, e] : open_)
    if (e.idle) return true;
  return false;
}

void ConnectionTable::idle(Id id, Clock::time_point now) {
  // An id no longer in the table is ignored, so a late report cannot bring an evicted connection
  // back.
  if (auto it = open_.find(id); it != open_.end()) it->second = Entry{true, now};
}

void ConnectionTable::busy(Id id) {
  if (auto it = open_.find(id); it != open_.end()) it->second.idle = false;
}

void ConnectionTable::remove(Id id) { open_.erase(id); }

}  // namespace kv::server
