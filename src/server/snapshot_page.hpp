#pragma once
// The process table a page at a time: the snapshot with only the rows one page of the table
// shows, sorted, searched, filtered and grouped as the table does it, so a browser showing fifty
// rows never fetches every process of a busy machine.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collector/snapshot.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kv::server {

enum class PageSort { Cpu, Mem, Name, Pid, Disk, Net, Gpu };

struct PageQuery {
  PageSort sort = PageSort::Cpu;
  bool descending = true;
  std::size_t offset = 0;  // rows (groups when grouped) skipped
  std::size_t limit = 50;
  std::string search;      // matched in lower case against the name and the command line
  bool hide_idle = false;  // leaves out processes at 0.1 % CPU or less and 50 MiB or less
  bool grouped = false;    // rows are process families, each under its topmost listed ancestor
  std::vector<std::uint32_t> open;  // groups (by their root's pid) sent with every member
  std::optional<std::uint32_t> family;  // only this pid and its children (the process dialog)
};

// The paging query among a snapshot request's parsed keys: none when it names none of them, an
// error text naming the key for a value out of range.
Result<std::optional<PageQuery>> parse_page_query(const std::map<std::string, std::string>& keys);

// Builds the paged replies. What every page of a sample shares (the snapshot without its
// processes, the counts, each process's group, one sorted order per sort key and direction) is
// built on first use and kept until the next sample.
class SnapshotPages {
 public:
  json::Generic page(const std::shared_ptr<const collector::SystemSnapshot>& snap, const PageQuery& q);

 private:
  using Order = std::vector<std::uint32_t>;  // indices into the snapshot's processes
  const Order& order(PageSort sort, bool descending);

  std::mutex mu_;
  std::shared_ptr<const collector::SystemSnapshot> for_;
  std::optional<json::Generic> head_;  // the snapshot's fields and counts, no processes
  bool gpu_known_ = false;             // some process has a GPU figure: the table shows the column
  std::vector<std::uint32_t> root_;    // each process's group: the index of its root
  std::map<int, Order> orders_;        // by sort * 2 + descending
};

}  // namespace kv::server
