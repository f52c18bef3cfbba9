#pragma once
// Range replies over compact tables: the same buckets, merges and summary as bucket_points,
// merge_points and history_reply, computed on ids and written straight to JSON text.
#include <memory>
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

// The same buckets over tables handed over oldest day first, each needed only while it is added,
// so a range never holds all its days at once. add is false (and takes nothing more) once the
// points are not in the order bucket_tables would put them: the caller then uses bucket_tables.
// `room` is the number of buckets to make room for.
class BucketStream {
 public:
  BucketStream(double oldest, double width, std::size_t room);
  ~BucketStream();
  BucketStream(const BucketStream&) = delete;
  BucketStream& operator=(const BucketStream&) = delete;
  bool add(const PointTable& t);
  PointTable finish(WindowEdge& edge);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string history_json(const PointTable& buckets);
std::string process_json(std::string_view requested, const PointTable& buckets);

}  // namespace kv::history
