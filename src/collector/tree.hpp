#pragma once
// Processes as a family tree: each under its parent, brothers and sisters busiest first.
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

#include "collector/snapshot.hpp"

namespace kv::collector {

struct TreeRow {
  const ProcessInfo* process = nullptr;
  unsigned depth = 0;         // 0 for a process whose parent is not listed
  std::size_t children = 0;   // listed children, shown or folded
};

// The rows in tree order (each parent before its children). A process whose parent is not among
// `processes` is a root; a parent loop is cut where it closes. The children of a pid in `folded`
// (and all below them) are left out. `before` orders siblings (default: busier_first).
std::vector<TreeRow> tree_rows(const std::vector<const ProcessInfo*>& processes,
                               const std::unordered_set<std::uint32_t>& folded = {},
                               const std::function<bool(const ProcessInfo&, const ProcessInfo&)>& before = {});

}  // namespace kv::collector
