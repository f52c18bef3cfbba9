#pragma once
// Range replies over compact tables: the same buckets, merges and summary as bucket_points,
// merge_points and history_reply, computed on ids and written straight to JSON text.
#include <span>
#include <string>
#include <string_view>

#include "history/day_data.hpp"

namespace kv::history {

// Where the window's edge may move without changing which points are in it: the reply stays
// the same while after < now - window <= until.
struct WindowEdge {
  double after;
  double until;
};

// Buckets of width seconds over the points with ts >= oldest, taken from the tables in order
// and sorted stably by ts, as the day files are read.
PointTable bucket_tables(std::span<const PointTable* const> tables, double oldest, double width, WindowEdge& edge);

std::string history_json(const PointTable& buckets);
std::string process_json(std::string_view requested, const PointTable& buckets);

}  // namespace kv::history
