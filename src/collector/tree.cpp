#include "collector/tree.hpp"

#include <algorithm>
#include <unordered_map>

namespace kv::collector {

std::vector<TreeRow> tree_rows(const std::vector<const ProcessInfo*>& processes,
                               const std::unordered_set<std::uint32_t>& folded,
                               const std::function<bool(const ProcessInfo&, const ProcessInfo&)>& before) {
  std::unordered_map<std::uint32_t, const ProcessInfo*> by_pid;
  by_pid.reserve(processes.size());
  for (const auto* p : processes) by_pid.emplace(p->pid, p);
  std::unordered_map<std::uint32_t, std::vector<const ProcessInfo*>> children;
  std::vector<const ProcessInfo*> roots;
  for (const auto* p : processes) {
    if (p->ppid && *p->ppid != p->pid && by_pid.count(*p->ppid))
      children[*p->ppid].push_back(p);
    else
      roots.push_back(p);
  }
  const auto order = [&](const ProcessInfo* a, const ProcessInfo* b) { return before ? before(*a, *b) : busier_first(*a, *b); };
  std::stable_sort(roots.begin(), roots.end(), order);
  for (auto& [pid, list] : children) std::stable_sort(list.begin(), list.end(), order);

  std::vector<TreeRow> rows;
  rows.reserve(processes.size());
  std::unordered_set<std::uint32_t> placed;
  // Depth first without recursion: a deep chain of shells must not exhaust the stack.
  // Folded branches are walked too, unshown, so that nothing under them passes for a loop.
  struct Step {
    const ProcessInfo* p;
    unsigned depth;
    bool hidden;
  };
  std::vector<Step> stack;
  const auto walk = [&](const ProcessInfo* root) {
    stack.push_back(Step{root, 0, false});
    while (!stack.empty()) {
      const Step s = stack.back();
      stack.pop_back();
      if (!placed.insert(s.p->pid).second) continue;
      const auto it = children.find(s.p->pid);
      const std::size_t n = it == children.end() ? 0 : it->second.size();
      if (!s.hidden) rows.push_back(TreeRow{s.p, s.depth, n});
      if (n == 0) continue;
      const bool hide = s.hidden || folded.count(s.p->pid) > 0;
      for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) stack.push_back(Step{*c, s.depth + 1, hide});
    }
  };
  for (const auto* r : roots) walk(r);
  // Members of a parent loop have no root above them: each loop shows from its busiest member.
  std::vector<const ProcessInfo*> rest;
  for (const auto* p : processes)
    if (!placed.count(p->pid)) rest.push_back(p);
  std::stable_sort(rest.begin(), rest.end(), order);
  for (const auto* p : rest) {
    if (placed.count(p->pid)) continue;
    walk(p);
  }
  return rows;
}

}  // namespace kv::collector
