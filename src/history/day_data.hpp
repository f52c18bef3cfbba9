#pragma once
// Compact history tables: what a day file holds once parsed, kept for as long as the file is
// unchanged. Names are ids into the interning table; no point owns a heap block of its own.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "history/history.hpp"

namespace kv::history {

struct CompactProc {
  std::uint32_t name = 0;  // Name id
  float cpu = 0;
  std::uint64_t mem = 0;
  IoRates io = kUnknownIo;  // bytes/s, NaN where unknown
};

struct CompactPoint {
  double ts = 0;
  float cpu = 0;
  float mem = 0;
  std::uint64_t mem_used = 0;
  std::uint64_t mem_total = 0;
  std::uint32_t first_proc = 0;  // index into the table's procs
  std::uint32_t proc_count = 0;
};

struct PointTable {
  std::vector<CompactPoint> points;  // in line order
  std::vector<CompactProc> procs;
  // Bucket tables only: per point and per process entry, the sum of cpu over its minutes.
  std::vector<double> point_cpu_minutes, proc_cpu_minutes;

  void add(const AggPoint& p);
  AggPoint expand(const CompactPoint& p) const;
  std::size_t bytes() const { return points.capacity() * sizeof(CompactPoint) + procs.capacity() * sizeof(CompactProc); }
};

// Bytes a parser may read past the end of the data it is given; buffers handed to
// parse_day_lines must have that many readable bytes after their end.
std::size_t day_parse_padding();

// Every minute point among the lines of a day file (lines that are not points are skipped,
// and a last line without its line feed is read too).
void parse_day_lines(const char* data, std::size_t size, PointTable& out);

// What one day may hold: eight times the minutes of a day, each with as many process groups as a
// point keeps (the server writes one point a minute). Lines past either bound are passed over.
constexpr std::size_t kMaxDayPoints = 8 * 1440;
constexpr std::size_t kMaxDayProcs = kMaxPointProcs * kMaxDayPoints;

// One line of a day file, the same way; `capacity` bytes from data on are readable (at least the
// line and the padding).
void parse_day_line(const char* data, std::size_t len, std::size_t capacity, PointTable& out);

// The reading rules for one line, through the fast parser where it can decide and the
// reference parser (parse_point) elsewhere; exposed so tests can hold the two side by side.
bool parse_line_into(std::string_view line, PointTable& out);
// Lines handed to the reference parser so far, by every thread (the fast path's coverage).
std::uint64_t reference_reads();

}  // namespace kv::history
