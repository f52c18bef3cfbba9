#pragma once
// Compact history tables: what a day file holds once parsed, kept for as long as the file is
// unchanged. Each table owns its process names and numbers them itself, so a day's names go with
// the day; no point owns a heap block of its own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "history/history.hpp"

namespace kv::history {

// A table column: elements of its own, or a read-only view of elements that lie in a block kept
// alive by `keep` (the bytes of a day's binary form). Any change makes a view's elements its own first.
template <class T>
class Column {
 public:
  using value_type = T;
  std::size_t size() const { return keep_ ? size_ : own_.size(); }
  bool empty() const { return size() == 0; }
  const T* data() const { return keep_ ? view_ : own_.data(); }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  const T& operator[](std::size_t i) const { return data()[i]; }
  const T& back() const { return data()[size() - 1]; }
  // Elements held: a view's are counted too, as they are resident while it is read.
  std::size_t capacity() const { return keep_ ? size_ : own_.capacity(); }

  // Changing access is spelled out, so that no read through a non-const table copies a view.
  T* mutable_data() { return own().data(); }
  void push_back(const T& v) { own().push_back(v); }
  void resize(std::size_t n) { own().resize(n); }
  void resize(std::size_t n, const T& fill) { own().resize(n, fill); }
  void reserve(std::size_t n) { own().reserve(n); }
  void shrink_to_fit() {
    if (!keep_) own_.shrink_to_fit();
  }
  void view(const T* first, std::size_t n, std::shared_ptr<const void> keep) {
    own_ = {};
    view_ = first;
    size_ = n;
    keep_ = std::move(keep);
  }
  bool is_view() const { return keep_ != nullptr; }

 private:
  std::vector<T>& own() {
    if (keep_) {
      own_.assign(view_, view_ + size_);
      view_ = nullptr;
      size_ = 0;
      keep_.reset();
    }
    return own_;
  }
  std::vector<T> own_;
  const T* view_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<const void> keep_;
};

// A table's names, each once, numbered in the order they came: CompactProc::name indexes them.
class NameList {
 public:
  // The name's number, added when new.
  std::uint32_t intern(std::string_view text);
  std::string_view operator[](std::uint32_t i) const {
    const std::uint32_t begin = i ? ends_[i - 1] : 0;
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  // Adds the name without looking it up: for a list read back whole, whose names came from one.
  // A repeated name would only cost a number, as groups and lookups compare names by their text.
  void append(std::string_view text);
  void reserve(std::size_t names, std::size_t text_bytes);
  std::size_t size() const { return ends_.size(); }
  std::size_t text_bytes() const { return text_.size(); }
  std::size_t bytes() const { return text_.capacity() + (ends_.capacity() + slots_.capacity()) * sizeof(std::uint32_t); }
  void shrink_to_fit();

 private:
  void rehash(std::size_t slots);
  std::string text_;                  // the names back to back
  std::vector<std::uint32_t> ends_;   // where each name ends in text_
  std::vector<std::uint32_t> slots_;  // open addressing by the text's hash: number + 1, 0 for free
};

struct CompactProc {
  std::uint32_t name = 0;  // index into the table's names
  float cpu = 0;
  std::uint64_t mem = 0;
};

struct CompactPoint {
  double ts = 0;
  float cpu = 0;
  float mem = 0;
  std::uint64_t mem_used = 0;
  std::uint64_t mem_total = 0;
  std::uint32_t first_proc = 0;  // index into the table's procs
  std::uint32_t proc_count = 0;
  float gpu = kUnknownFigure;  // the busiest GPU's use; NaN where none said it
  std::uint32_t spare = 0;     // keeps the layout free of padding, for the binary form
};

struct PointTable {
  Column<CompactPoint> points;  // in line order
  Column<CompactProc> procs;
  // Per process entry, its disk, network and GPU (NaN where unknown); empty while no entry of
  // the table knows any of them (days written before they were measured cost nothing for them).
  Column<IoRates> io;
  NameList names;
  // Bucket tables only: per point and per process entry, the sum of cpu over its minutes.
  std::vector<double> point_cpu_minutes, proc_cpu_minutes;

  void add(const AggPoint& p);
  void add_proc(const CompactProc& proc, const IoRates& rates);
  const IoRates& io_of(std::size_t proc) const { return io.empty() ? kUnknownIo : io[proc]; }
  // Back to the first `count` process entries (a line that turned out to be no point).
  void cut_procs(std::size_t count) {
    procs.resize(count);
    if (io.size() > count) io.resize(count);
  }
  // The point with shared Names: `shared` keeps one per name number as they are met, for the
  // next points of the same table (start it empty).
  AggPoint expand(const CompactPoint& p, std::vector<Name>& shared) const;
  AggPoint expand(const CompactPoint& p) const {
    std::vector<Name> shared;
    return expand(p, shared);
  }
  std::size_t bytes() const {
    return points.capacity() * sizeof(CompactPoint) + procs.capacity() * sizeof(CompactProc) +
           io.capacity() * sizeof(IoRates) + names.bytes() +
           (point_cpu_minutes.capacity() + proc_cpu_minutes.capacity()) * sizeof(double);
  }
  void shrink_to_fit();
};

// Bytes a parser may read past the end of the data it is given; buffers handed to
// parse_day_lines must have that many readable bytes after their end.
std::size_t day_parse_padding();

// Every minute point among the lines of a day file (lines that are not points are skipped,
// and a last line without its line feed is read too).
void parse_day_lines(const char* data, std::size_t size, PointTable& out);

// What one day may hold: eight times the minutes of a day, each with as many process groups as a
// point keeps (the server writes one point a minute), and 8 MiB of distinct names (a day of the
// server's points brings at most 5.6 MiB: every group of every minute a new name of kMaxNameBytes).
// Lines past a bound are passed over; the line that reaches it is kept whole.
constexpr std::size_t kMaxDayPoints = 8 * 1440;
constexpr std::size_t kMaxDayProcs = kMaxPointProcs * kMaxDayPoints;
constexpr std::size_t kMaxDayNameBytes = std::size_t{8} << 20;

// One line of a day file, the same way; `capacity` bytes from data on are readable (at least the
// line and the padding).
void parse_day_line(const char* data, std::size_t len, std::size_t capacity, PointTable& out);

// The reading rules for one line, through the fast parser where it can decide and the
// reference parser (parse_point) elsewhere; exposed so tests can hold the two side by side.
bool parse_line_into(std::string_view line, PointTable& out);
// Lines handed to the reference parser so far, by every thread (the fast path's coverage).
std::uint64_t reference_reads();

}  // namespace kv::history
