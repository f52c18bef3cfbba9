/*
 * Checks the paging keys of a request, then cuts one page of process rows out of a snapshot, as
 * single processes or as families. parse_page_query turns the keys into a PageQuery or an error
 * text. page() walks a cached sorted order and filters it, then either slices the rows or gathers
 * them into groups, sorts those and slices the groups. The caches belong to one snapshot and are
 * dropped when page() is given another. page() holds mu_ throughout; order() relies on that lock
 * and on for_ being set.
 */
#include "server/snapshot_page.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/os.hpp"
#include "util/text.hpp"

namespace kv::server {
namespace {

using collector::ProcessInfo;
using J = json::Generic;

// 52,428,800 bytes; a process holding exactly this much can still count as idle.
constexpr std::uint64_t kIdleMemBytes = 50ull << 20;
constexpr std::size_t kMaxLimit = 1000;
// With both caps, offset + limit of a parsed query is at most 10,001,000, so the slice bounds in
// page() cannot wrap.
constexpr std::size_t kMaxOffset = 10'000'000;
constexpr std::size_t kMaxSearch = 256;

// Read both ways: parse_page_query looks a sort up by its text, and sort_name finds the text to
// echo in the reply.
const std::pair<std::string_view, PageSort> kSorts[] = {
    {"cpu", PageSort::Cpu}, {"mem", PageSort::Mem}, {"name", PageSort::Name}, {"pid", PageSort::Pid},
    {"disk", PageSort::Disk}, {"net", PageSort::Net}, {"gpu", PageSort::Gpu},
};

// Digits only, and the whole of v: a sign, a space or trailing text gives none, as do an empty
// value and a number too big for size_t. With max 1000, "1000" gives 1000 while "1001", "+5" and
// "5x" give none.
std::optional<std::size_t> whole(std::string_view v, std::size_t max) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n > max) return std::nullopt;
  return n;
}

std::optional<bool> flag(std::string_view v) {
  if (v == "1" || v == "true") return true;
  if (v == "0" || v == "false") return false;
  return std::nullopt;
}

// A sum of two rates, none when neither is known (as the table shows it).
std::optional<double> rate_sum(std::optional<double> a, std::optional<double> b) {
  if (!a && !b) return std::nullopt;
  return a.value_or(0) + b.value_or(0);
}
std::optional<double> disk_rate(const ProcessInfo& p) { return rate_sum(p.disk_read_rate, p.disk_write_rate); }
std::optional<double> net_rate(const ProcessInfo& p) { return rate_sum(p.net_receive_rate, p.net_send_rate); }
std::optional<double> gpu_rate(const ProcessInfo& p) {
  return p.gpu_percent ? std::optional<double>(*p.gpu_percent) : std::nullopt;
}

// Names sort as a browser's collation puts them: case aside first, then lower case before upper
// ("node" before "NODE"; the two then differ in case only, where bytes order the other way).
int compare_names(std::string_view a, std::string_view b) {
  const auto la = text::to_lower_ascii(a), lb = text::to_lower_ascii(b);
  if (const int c = la.compare(lb)) return c;
  return b.compare(a);
}

// -1, 0, 1 for a before, tied with, after b in ascending order; an unknown rate comes after
// every known one whichever way the column is sorted, so `descending` is applied here.
int compare_rates(std::optional<double> a, std::optional<double> b, bool descending) {
  // Two unknown rates tie; when one is known, that one goes first without a look at the direction.
  if (!a || !b) return a.has_value() == b.has_value() ? 0 : a ? -1 : 1;
  if (*a == *b) return 0;
  // Descending with 5 against 3: 5 < 3 is false, which differs from true, so the result is -1 and
  // 5 goes first.
  return (*a < *b) != descending ? -1 : 1;
}

// What a row of the table adds up to: one process, or a family under its root.
struct Figures {
  double cpu = 0;
  std::uint64_t mem = 0;
  // Stay empty until some member has a known figure, so a family with nothing known shows none
  // rather than 0. An unknown member adds nothing: none and then 3 gives 3.
  std::optional<double> disk, net, gpu;
  void add(const ProcessInfo& p) {
    cpu += p.cpu_percent;
    mem += p.memory_rss;
    disk = rate_sum(disk, disk_rate(p));
    net = rate_sum(net, net_rate(p));
    gpu = rate_sum(gpu, gpu_rate(p));
  }
};

// True when a sorts before b. Ties are left to a stable sort: they keep the snapshot's order.
bool before(const Figures& a, const Figures& b, std::string_view name_a, std::string_view name_b, std::uint32_t pid_a,
            std::uint32_t pid_b, PageSort sort, bool descending) {
  // The rate columns return at once because compare_rates has already applied the direction. The
  // others leave an ascending result in c, which the last line flips. Equal keys give false in
  // both directions, as the stable sort requires of a strict ordering.
  int c = 0;
  switch (sort) {
    case PageSort::Disk: return compare_rates(a.disk, b.disk, descending) < 0;
    case PageSort::Net: return compare_rates(a.net, b.net, descending) < 0;
    case PageSort::Gpu: return compare_rates(a.gpu, b.gpu, descending) < 0;
    case PageSort::Name: c = compare_names(name_a, name_b); break;
    case PageSort::Pid: c = pid_a < pid_b ? -1 : pid_a > pid_b ? 1 : 0; break;
    case PageSort::Mem: c = a.mem < b.mem ? -1 : a.mem > b.mem ? 1 : 0; break;
    case PageSort::Cpu: c = a.cpu < b.cpu ? -1 : a.cpu > b.cpu ? 1 : 0; break;
  }
  return descending ? c > 0 : c < 0;
}

Figures figures_of(const ProcessInfo& p) {
  Figures f;
  f.add(p);
  return f;
}

// Both conditions must hold: a process at 0.05 % CPU with 60 MiB is neither idle nor counted as
// active. The CPU threshold is the one the active counts use, so an active process is never hidden
// as idle.
bool is_idle(const ProcessInfo& p) { return !(p.cpu_percent > 0.1f) && p.memory_rss <= kIdleMemBytes; }

// search must already be in lower case, as parse_page_query leaves it, since only the name and the
// command are lowered here.
bool matches(const ProcessInfo& p, const std::string& search) {
  return search.empty() || text::contains(text::to_lower_unicode(p.name), search) ||
         text::contains(text::to_lower_unicode(p.command), search);
}

std::string_view sort_name(PageSort s) {
  for (const auto& [name, sort] : kSorts)
    if (sort == s) return name;
  return "cpu";
}

}  // namespace

Result<std::optional<PageQuery>> parse_page_query(const std::map<std::string, std::string>& keys) {
  PageQuery q;
  bool any = false;
  // Looks a key up and records in `any` that a paging key was present, even if its value equals
  // the default. That record decides at the end between a query and none. The pointer refers into
  // `keys`.
  const auto value = [&](const char* key) -> const std::string* {
    const auto it = keys.find(key);
    if (it == keys.end()) return nullptr;
    any = true;
    return &it->second;
  };
  if (const auto* v = value("sort")) {
    const auto it = std::find_if(std::begin(kSorts), std::end(kSorts), [&](const auto& s) { return s.first == *v; });
    if (it == std::end(kSorts)) return Error{"Invalid sort: use cpu, mem, name, pid, disk, net or gpu"};
    q.sort = it->second;
  }
  // Names read A to Z first; every figure biggest first.
  q.descending = q.sort != PageSort::Name;
  if (const auto* v = value("order")) {
    if (*v != "asc" && *v != "desc") return Error{"Invalid order: use asc or desc"};
    q.descending = *v == "desc";
  }
  if (const auto* v = value("offset")) {
    const auto n = whole(*v, kMaxOffset);
    if (!n) return Error{"Invalid offset: use a whole number of rows from 0 to 10000000"};
    q.offset = *n;
  }
  if (const auto* v = value("limit")) {
    const auto n = whole(*v, kMaxLimit);
    // Zero passes whole() but would make a page without rows, so it is refused here.
    if (!n || *n == 0) return Error{"Invalid limit: use a whole number of rows from 1 to 1000"};
    q.limit = *n;
  }
  if (const auto* v = value("q")) {
    if (text::char_count(*v) > kMaxSearch) return Error{"Invalid q: a search is at most 256 characters"};
    q.search = text::to_lower_unicode(*v);
  }
  if (const auto* v = value("hide_idle")) {
    const auto b = flag(*v);
    if (!b) return Error{"Invalid hide_idle: use 1 or 0"};
    q.hide_idle = *b;
  }
  if (const auto* v = value("group")) {
    const auto b = flag(*v);
    if (!b) return Error{"Invalid group: use 1 or 0"};
    q.grouped = *b;
  }
  if (const auto* v = value("open")) {
    std::string_view rest = *v;
    // Takes one pid off the front per turn. "12,34" gives 12 and then 34; "12," is accepted
    // because nothing is left after the comma, while ",12" fails on its empty first piece.
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      // Without a comma, substr(0, npos) takes all that is left. The cap of UINT32_MAX makes the
      // narrowing cast below lossless.
      const auto pid = whole(rest.substr(0, comma), UINT32_MAX);
      if (!pid) return Error{"Invalid open: use a comma-separated list of pids"};
      q.open.push_back(static_cast<std::uint32_t>(*pid));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  if (const auto* v = value("pid")) {
    const auto pid = whole(*v, UINT32_MAX);
    if (!pid) return Error{"Invalid pid: use a process id"};
    q.family = static_cast<std::uint32_t>(*pid);
  }
  if (!any) return std::optional<PageQuery>();
  return std::optional<PageQuery>(std::move(q));
}

const SnapshotPages::Order& SnapshotPages::order(PageSort sort, bool descending) {
  // Gives each sort and direction its own key: Cpu ascending is 0, Cpu descending 1, Pid
  // descending 3 * 2 + 1 = 7. An empty vector means not sorted yet, unless the snapshot has no
  // processes. References into the map stay valid as other orders are added.
  auto& o = orders_[static_cast<int>(sort) * 2 + descending];
  if (!o.empty() || for_->processes.empty()) return o;
  const auto& ps = for_->processes;
  // Worked out once per process, so the comparisons below only read them.
  std::vector<Figures> fig;
  fig.reserve(ps.size());
  for (const auto& p : ps) fig.push_back(figures_of(p));
  o.resize(ps.size());
  for (std::uint32_t i = 0; i < o.size(); ++i) o[i] = i;
  std::stable_sort(o.begin(), o.end(), [&](std::uint32_t a, std::uint32_t b) {
    return before(fig[a], fig[b], ps[a].name, ps[b].name, ps[a].pid, ps[b].pid, sort, descending);
  });
  return o;
}

J SnapshotPages::page(const std::shared_ptr<const collector::SystemSnapshot>& snap, const PageQuery& q) {
  std::lock_guard lock(mu_);
  // Compares pointers, not contents. Because for_ shares ownership, the old snapshot's address
  // cannot be reused by a new one while it is cached here. snap must not be null, as it is
  // dereferenced below.
  if (snap != for_) {
    for_ = snap;
    head_.reset();
    root_.clear();
    orders_.clear();
  }
  const auto& ps = snap->processes;
  if (!head_) {
    // The processes are removed from a copy before conversion; the counts below still come from
    // the full list in ps.
    collector::SystemSnapshot head = *snap;
    head.processes.clear();
    head_ = collector::to_json_value<J>(head);
    std::size_t active = 0;
    // Views into the names held by the snapshot, which outlives this set; several processes with
    // one name count once.
    std::unordered_set<std::string_view> apps;
    for (const auto& p : ps) {
      if (p.cpu_percent > 0.1f) ++active;
      if (p.children_count > 0) apps.insert(p.name);
    }
    (*head_)["process_count"] = ps.size();
    (*head_)["active_process_count"] = active;
    (*head_)["app_count"] = apps.size();
    gpu_known_ = std::any_of(ps.begin(), ps.end(), [](const ProcessInfo& p) { return p.gpu_percent.has_value(); });
  }

  std::vector<std::uint32_t> rows;  // the matching processes, in the table's order
  std::size_t idle_hidden = 0, active = 0;
  for (const auto i : order(q.sort, q.descending)) {
    // Keeps the process itself and its direct children; grandchildren are left out. A process
    // without a known parent passes only if it is the one asked for.
    if (q.family && ps[i].pid != *q.family && ps[i].ppid != q.family) continue;
    if (!matches(ps[i], q.search)) continue;
    if (ps[i].cpu_percent > 0.1f) ++active;
    if (q.hide_idle && is_idle(ps[i])) {
      // Counted only during a search, so that the reply can tell how many matches hide_idle
      // removed.
      if (!q.search.empty()) ++idle_hidden;
      continue;
    }
    rows.push_back(i);
  }

  // A copy, so that this page's rows do not end up in the cached head.
  J out = *head_;
  J procs = J::array();
  J page{{"offset", q.offset},
         {"limit", q.limit},
         {"sort", sort_name(q.sort)},
         {"order", q.descending ? "desc" : "asc"},
         {"q", q.search},
         {"hide_idle", q.hide_idle},
         {"group", q.grouped},
         {"processes", rows.size()},
         {"active", active},  // of the matches, above 0.1 % CPU (idle or not hidden)
         {"idle_hidden", idle_hidden},
         {"gpu_known", gpu_known_}};
  if (!q.grouped) {
    // With offset 50, limit 50 and 120 rows this sends indices 50 to 99. An offset past the end
    // sends an empty list, and "rows" still gives the total.
    for (std::size_t k = q.offset; k < rows.size() && k < q.offset + q.limit; ++k)
      procs.push_back(collector::to_json_value<J>(ps[rows[k]]));
    page["rows"] = rows.size();
  } else {
    if (root_.empty()) {
      // A family is everything below its topmost listed ancestor short of the init process,
      // climbed once per sample; a parent missing from the list or a loop ends the climb.
      std::unordered_map<std::uint32_t, std::uint32_t> by_pid;
      // emplace keeps the first entry should a pid be listed twice.
      for (std::uint32_t i = 0; i < ps.size(); ++i) by_pid.emplace(ps[i].pid, i);
      // UINT32_MAX marks a process whose root is not worked out yet.
      root_.assign(ps.size(), UINT32_MAX);
      std::vector<std::uint32_t> path;
      for (std::uint32_t i = 0; i < ps.size(); ++i) {
        std::uint32_t cur = i;
        path.clear();
        std::unordered_set<std::uint32_t> seen{cur};
        // Climbs until it meets a process with a known root, or until no further step is possible.
        // If two processes name each other as parent, starting from index 0 visits 1, finds 0
        // already seen and stops there, so both get root 1.
        while (root_[cur] == UINT32_MAX) {
          path.push_back(cur);
          const auto& pp = ps[cur].ppid;
          const auto it = pp && *pp > 1 ? by_pid.find(*pp) : by_pid.end();
          if (it == by_pid.end() || !seen.insert(it->second).second) break;
          cur = it->second;
        }
        const std::uint32_t root = root_[cur] != UINT32_MAX ? root_[cur] : cur;
        // Storing the root for the whole path lets later climbs stop at the first process already
        // done.
        for (const auto k : path) root_[k] = root;
      }
    }
    struct Group {
      std::uint32_t root;
      Figures fig;
      std::vector<std::uint32_t> members;
    };
    std::vector<Group> groups;
    std::unordered_map<std::uint32_t, std::size_t> at;
    for (const auto i : rows) {
      // Maps a root to its position in groups: a new root gets the current size, which is the
      // index the push below fills.
      const auto [it, fresh] = at.emplace(root_[i], groups.size());
      if (fresh) groups.push_back({root_[i], {}, {}});
      // Only matching processes are added up. The root itself may have been filtered out, yet its
      // name and pid still label the group.
      groups[it->second].fig.add(ps[i]);
      groups[it->second].members.push_back(i);
    }
    // Sorted by pid, families have no one pid to go by: the busiest come first.
    const PageSort by = q.sort == PageSort::Pid ? PageSort::Cpu : q.sort;
    const bool desc = q.sort == PageSort::Pid ? true : q.descending;
    std::stable_sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) {
      // The pids are passed as 0 because `by` is never Pid here. Tied families keep the order in
      // which their first matching members came.
      return before(a.fig, b.fig, ps[a.root].name, ps[b.root].name, 0, 0, by, desc);
    });
    J list = J::array();
    for (std::size_t k = q.offset; k < groups.size() && k < q.offset + q.limit; ++k) {
      const auto& g = groups[k];
      const std::uint32_t key = ps[g.root].pid;
      // A family with one matching member is sent open without being asked for. The limit counts
      // families, so open ones can bring more processes than the limit.
      const bool open = g.members.size() == 1 || std::find(q.open.begin(), q.open.end(), key) != q.open.end();
      // pids is filled for closed groups too, while shown lists only the members whose full rows
      // are in this reply.
      J pids = J::array(), shown = J::array();
      for (const auto i : g.members) {
        // Stop All never names a kernel thread: the page cannot tell them among members it is not sent.
        if (!(ps[i].kernel_thread || platform::is_kernel_thread(ps[i].pid, ps[i].ppid))) pids.push_back(ps[i].pid);
        if (open) {
          shown.push_back(ps[i].pid);
          procs.push_back(collector::to_json_value<J>(ps[i]));
        }
      }
      list.push_back(J{{"key", key},
                       {"name", ps[g.root].name},
                       {"count", g.members.size()},
                       {"cpu_percent", g.fig.cpu},
                       {"memory_rss", g.fig.mem},
                       {"disk_rate", g.fig.disk ? J(*g.fig.disk) : J(nullptr)},
                       {"net_rate", g.fig.net ? J(*g.fig.net) : J(nullptr)},
                       {"gpu_percent", g.fig.gpu ? J(*g.fig.gpu) : J(nullptr)},
                       {"pids", std::move(pids)},
                       {"members", std::move(shown)}});
    }
    out["groups"] = std::move(list);
    page["rows"] = groups.size();
  }
  out["processes"] = std::move(procs);
  out["page"] = std::move(page);
  return out;
}

}  // namespace kv::server
