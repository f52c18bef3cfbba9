#pragma once
// History at memory speed: finished days are parsed once into compact tables and kept while
// their files are unchanged (device, inode, size, modification and change time), in memory and in a binary
// form beside the day file for later starts (day_binary.hpp), and each range's
// reply is kept as text until the data under it changes or the window slides past a point.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "history/history.hpp"

namespace kv::history {

// The server's own last day of minute points (ascending ts) and the mutex that guards it.
struct RecentHistory {
  std::mutex& mu;
  const std::vector<AggPoint>& points;
};

class HistoryCache {
 public:
  // Unfinished days (today's) are held while their file is unchanged; finished days only up to
  // `held_finished_bytes` of tables, the newest first. A month of finished days is 20-30 MiB of
  // tables and reading them again from their binary forms costs a few milliseconds, so a range
  // over them reads the rest one at a time instead of keeping them resident.
  static constexpr std::size_t kHeldFinishedBytes = std::size_t{4} << 20;
  explicit HistoryCache(std::size_t held_finished_bytes = kHeldFinishedBytes);
  ~HistoryCache();
  HistoryCache(const HistoryCache&) = delete;
  HistoryCache& operator=(const HistoryCache&) = delete;

  // GET /api/history for a day range (every range name but "live"), as JSON text.
  std::shared_ptr<const std::string> history_body(const std::filesystem::path& dir, std::string_view range, double now,
                                                  const RecentHistory* recent = nullptr);
  // The same, gzip-compressed when `gzip` and the member is ready: it is made once per reply, in
  // the background, started by the first request that asks for it (answered plain meanwhile).
  // `gzipped` says which one came back.
  std::shared_ptr<const std::string> history_body(const std::filesystem::path& dir, std::string_view range, double now,
                                                  const RecentHistory* recent, bool gzip, bool& gzipped);
  // GET /api/history/process/{name} as JSON text.
  std::string process_body(const std::filesystem::path& dir, std::string_view name, std::string_view range, double now,
                           const RecentHistory* recent = nullptr);
  // Points of the day files not older than window_secs before now, ascending by ts.
  std::vector<AggPoint> load_points(const std::filesystem::path& dir, std::uint64_t window_secs, double now);

  struct Stats {
    std::size_t days = 0;         // day files held
    std::size_t day_bytes = 0;    // their tables
    std::size_t replies = 0;      // range replies held
    std::size_t reply_bytes = 0;  // their text, plain and gzipped
    std::uint64_t day_reads = 0;  // day files read so far, from JSON or from their binary form
    std::uint64_t binary_reads = 0, binary_writes = 0;  // finished days' binary forms (day_binary.hpp)
    std::uint64_t computed = 0;   // replies built so far
  };
  Stats stats() const;
  // Day files held, by file name (for tests of what stays and what leaves).
  std::vector<std::string> cached_day_names() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The cache the program's own callers share.
HistoryCache& shared_history_cache();

}  // namespace kv::history
