#pragma once
// Range replies over compact tables: the same buckets, merges and summary as bucket_points,
// merge_points and history_reply, computed on ids and written straight to JSON text.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "history/day_data.hpp"

namespace kv::history {

// Where the window's edge may move without changing which points are in it: the reply stays
// the same while after < now - window <= until.
struct WindowEdge {
  double after;
  double until;
};

// Buckets of width seconds over the points with ts >= oldest, taken from the tables in order
// and sorted stably by ts, as the day files are read. `parts` threads share the work (a month of
// busy days is a few million figures); the buckets are the same for any number.
PointTable bucket_tables(std::span<const PointTable* const> tables, double oldest, double width, WindowEdge& edge,
                         std::size_t parts = 1);

// A range's days for bucket_days, newest first: every day's points (to order them and find where
// the buckets start), and a day's whole table, asked for by the part (thread) about to bucket its
// points and valid until that part asks for another; none when the day no longer reads as its
// points said (the buckets are then not made).
struct RangeDays {
  std::vector<std::span<const CompactPoint>> points;
  std::function<const PointTable*(std::size_t day, std::size_t part)> table;
};
// bucket_tables over such days; false when a day changed meanwhile.
bool bucket_days(const RangeDays& days, double oldest, double width, WindowEdge& edge, std::size_t parts, PointTable& out);

// The reply's text, written by `parts` threads; the same text for any number.
std::string history_json(const PointTable& buckets, std::size_t parts = 1);
std::string process_json(std::string_view requested, const PointTable& buckets);

// The reply's gzip member, its runs deflated by `parts` threads (a month's reply is megabytes:
// about 10 ms of deflate per MiB); none if zlib fails. The same text inflated for any number.
std::optional<std::string> gzip_json(std::string_view text, std::size_t parts = 1);

}  // namespace kv::history
