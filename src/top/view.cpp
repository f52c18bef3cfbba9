/*
 * Turns raw terminal bytes into keys, applies each key to the monitor's `View`, and works out
 * which processes are listed and in what order. Bytes go through `decode_keys`; `handle_key` then
 * passes each key to the open text field, the pending question or the normal key bindings, and
 * returns an `Effect` telling the caller to redraw, take a new sample or quit. Moving, folding and
 * ending all find their row through `visible_rows`, so they act on the same order `visible_tree`
 * gives. The only reach outside the view is through the `Ender`, whose `terminate` runs after a
 * question has been answered with y.
 */
#include "top/view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/os.hpp"
#include "quick/quick.hpp"
#include "util/text.hpp"

namespace kv::top {
namespace {

using collector::ProcessInfo;

// Disk and network of a process: the sum of what is known, none when neither half is.
std::optional<double> sum_known(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a && !b) return std::nullopt;
  return a.value_or(0) + b.value_or(0);
}
std::optional<double> disk_of(const ProcessInfo& p) { return sum_known(p.disk_read_rate, p.disk_write_rate); }
std::optional<double> net_of(const ProcessInfo& p) { return sum_known(p.net_receive_rate, p.net_send_rate); }

// Higher first; unknown below every known value, so a sort by disk never floats the processes
// the system would not tell about above those that did nothing.
int compare_rate(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return a ? -1 : 1;
  // Both sides are known or both unknown by now, so testing `a` alone makes the two dereferences
  // valid; two unknowns tie and leave the order to the fallback.
  if (!a || *a == *b) return 0;
  return *a > *b ? -1 : 1;
}

// Sorting by CPU has no comparison of its own: `c` stays 0 and `busier_first` decides. The same
// call breaks ties for the other keys, for instance between two processes whose disk rates are
// both unknown.
bool sorted_before(SortKey key, const ProcessInfo& a, const ProcessInfo& b) {
  int c = 0;
  switch (key) {
    case SortKey::Cpu: break;
    case SortKey::Memory: c = a.memory_rss == b.memory_rss ? 0 : (a.memory_rss > b.memory_rss ? -1 : 1); break;
    case SortKey::Disk: c = compare_rate(disk_of(a), disk_of(b)); break;
    case SortKey::Network: c = compare_rate(net_of(a), net_of(b)); break;
    case SortKey::Gpu: c = compare_rate(a.gpu_percent, b.gpu_percent); break;
  }
  if (c != 0) return c < 0;
  return collector::busier_first(a, b);
}

// The row the selection stands on: the selected pid where it is listed, else the first row.
std::optional<std::size_t> selected_index(const std::vector<const ProcessInfo*>& rows, const View& view) {
  if (rows.empty()) return std::nullopt;
  if (view.selected)
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i]->pid == *view.selected) return i;
  // The selected pid may be filtered out, folded away or gone. Falling back to the first row
  // leaves `view.selected` as it was, so the selection returns if that pid is listed again.
  return 0;
}

std::string who(std::uint32_t pid, std::string_view name) { return fmt::format("pid {} ({})", pid, name); }

std::string refusal(process_guard::Verdict v, const ProcessInfo& p) {
  using process_guard::Verdict;
  switch (v) {
    case Verdict::Allowed: break;
    case Verdict::NoProcess: return "Refused: pid 0 is not a process";
    case Verdict::Self: return fmt::format("Refused: {} is this monitor", who(p.pid, p.name));
    case Verdict::Ancestor: return fmt::format("Refused: {} started this monitor", who(p.pid, p.name));
    case Verdict::Init: return "Refused: pid 1 starts and keeps the whole system";
    case Verdict::KernelThread: return fmt::format("Refused: {} is a kernel thread", who(p.pid, p.name));
    case Verdict::ProtectedName: return fmt::format("Refused: {} is protected", who(p.pid, p.name));
    case Verdict::OutOfRange: return fmt::format("Refused: {} is beyond this system's process ids", p.pid);
    case Verdict::Updater: return fmt::format("Refused: {} installs software", who(p.pid, p.name));
  }
  // Reached for `Allowed`, which has nothing to refuse; `ask_to_end` calls this for the other
  // verdicts.
  return {};
}

// Removes a whole UTF-8 character, not one byte. For "é" (C3 A9), A9 is a continuation byte, so
// the loop goes on; C3 is not, so it is removed and the loop stops. An empty string stays empty.
void drop_last_char(std::string& s) {
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s.back());
    s.pop_back();
    if ((c & 0xC0) != 0x80) break;  // stopped at the lead byte
  }
}

Effect confirm_key(View& view, const Key& key, const collector::SystemSnapshot& snap, const Ender& ender) {
  // `view.confirming` must be set, as `handle_key` checks. The pid and name are taken out first
  // and the question is closed before the answer is looked at, so one key settles it either way.
  const std::uint32_t pid = *view.confirming;
  const std::string name = std::move(view.confirming_name);
  view.confirming.reset();
  view.confirming_name.clear();
  // Any key but y or Y cancels, arrows and Enter included, and that key does nothing else: a q
  // here answers the question rather than quitting.
  if (key.kind != KeyKind::Char || (key.text != "y" && key.text != "Y")) {
    view.message = fmt::format("Not ended: {}", who(pid, name));
    return Effect::Redraw;
  }
  // The latest sample must still list the pid under the same name: a pid the process gave up
  // while the question stood may belong to another program by now.
  const auto it = std::find_if(snap.processes.begin(), snap.processes.end(),
                               [&](const ProcessInfo& p) { return p.pid == pid && p.name == name; });
  if (it == snap.processes.end())
    view.message = fmt::format("{} has already exited", who(pid, name));
  else if (ender.terminate(*it))
    view.message = fmt::format("Sent SIGTERM to {}", who(pid, name));
  else
    view.message = fmt::format("Could not end {}: refused, exited, or not yours", who(pid, name));
  return Effect::Refresh;
}

Effect typing_key(View& view, const Key& key) {
  // `typing_user` was set when the field opened and decides which text Enter replaces and Escape
  // clears.
  std::string& target = view.typing_user ? view.user : view.filter;
  switch (key.kind) {
    case KeyKind::Char: *view.typing += key.text; break;
    case KeyKind::Backspace: drop_last_char(*view.typing); break;
    case KeyKind::Enter:
      target = *view.typing;
      view.typing.reset();
      // The new filter may list other processes, so the selection goes back to the first row.
      view.selected.reset();
      break;
    case KeyKind::Escape:
      view.typing.reset();
      // Escape drops the text already applied as well as the draft, so the list is no longer
      // narrowed by it.
      target.clear();
      break;
    default: break;
  }
  return Effect::Redraw;
}

Effect move_selection(View& view, const collector::SystemSnapshot& snap, int step) {
  const auto rows = visible_rows(snap, view);
  const auto at = selected_index(rows, view);
  if (!at) return Effect::Redraw;
  // Signed arithmetic lets a step above the first row be clamped: 0 - 1 gives -1 and then 0, where
  // an unsigned index would wrap. With 3 rows, 2 + 1 gives 3 and then 2. The upper bound is at
  // least 0 because an empty list returned above.
  const auto next = static_cast<std::size_t>(std::clamp<long long>(static_cast<long long>(*at) + step, 0,
                                                                   static_cast<long long>(rows.size()) - 1));
  // Keeping the pid rather than the index lets the selection follow its process when a new sample
  // or sort key moves it.
  view.selected = rows[next]->pid;
  return Effect::Redraw;
}

Effect ask_to_end(View& view, const collector::SystemSnapshot& snap, const Ender& ender) {
  const auto rows = visible_rows(snap, view);
  const auto at = selected_index(rows, view);
  if (!at) {
    view.message = "No process selected";
    return Effect::Redraw;
  }
  const ProcessInfo& p = *rows[*at];
  // The guard is asked before the question is put, so a protected process gets its reason at once
  // and never reaches the y prompt.
  if (const auto verdict = ender.judge(p); verdict != process_guard::Verdict::Allowed) {
    view.message = refusal(verdict, p);
    return Effect::Redraw;
  }
  // The row may have been selected only by being first; storing its pid keeps the highlight on the
  // process in question if the order changes. The name is stored too, because `confirm_key`
  // matches both against the latest sample.
  view.selected = p.pid;
  view.confirming = p.pid;
  view.confirming_name = p.name;
  return Effect::Redraw;
}

// '-' folds the selected process's branch, '+' opens it again.
Effect fold(View& view, const collector::SystemSnapshot& snap, bool close) {
  const auto rows = visible_rows(snap, view);
  const auto at = selected_index(rows, view);
  if (!at) return Effect::Redraw;
  const std::uint32_t pid = rows[*at]->pid;
  // Pins the selection to this pid, so it stays on the branch's own row when the rows around it
  // appear or disappear.
  view.selected = pid;
  if (close)
    view.folded.insert(pid);
  else
    view.folded.erase(pid);
  return Effect::Redraw;
}

}  // namespace

std::string_view sort_name(SortKey k) {
  switch (k) {
    case SortKey::Cpu: return "CPU";
    case SortKey::Memory: return "memory";
    case SortKey::Disk: return "disk";
    case SortKey::Network: return "network";
    case SortKey::Gpu: return "GPU";
  }
  return "";
}

// Keeps no state between calls, so a sequence split over two reads is not joined. Keys come out in
// the order of their bytes, and one call may return none or several.
std::vector<Key> decode_keys(std::string_view bytes) {
  std::vector<Key> keys;
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == 0x1b) {
      if (i + 1 < bytes.size() && (bytes[i + 1] == '[' || bytes[i + 1] == 'O')) {
        // A sequence runs to its final byte (0x40..0x7e); parameters and intermediates before it.
        std::size_t end = i + 2;
        while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7e)) ++end;
        if (end < bytes.size()) {
          if (bytes[end] == 'A') keys.push_back({KeyKind::Up, {}});
          if (bytes[end] == 'B') keys.push_back({KeyKind::Down, {}});
        }
        // Skips the final byte too. ESC [ A has its final byte at index 2, gives Up and resumes at
        // 3; ESC [ 3 ~ gives no key. A sequence cut short leaves `end` at the size, so this ends
        // the loop without a key.
        i = end + 1;
        continue;
      }
      keys.push_back({KeyKind::Escape, {}});
      ++i;
      continue;
    }
    if (c == 3) keys.push_back({KeyKind::Interrupt, {}});
    else if (c == '\r' || c == '\n') keys.push_back({KeyKind::Enter, {}});
    else if (c == 0x7f || c == 0x08) keys.push_back({KeyKind::Backspace, {}});
    // Control bytes end here, including those just turned into keys above, so they are never also
    // added as characters; the rest, such as Tab, are dropped.
    if (c < 0x20 || c == 0x7f) {
      ++i;
      continue;
    }
    // One UTF-8 character (its length from the lead byte; a cut one is taken as far as it goes).
    const std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    keys.push_back({KeyKind::Char, text::sanitize_utf8(bytes.substr(i, std::min(len, bytes.size() - i)))});
    i += len;
  }
  return keys;
}

Ender guarded_ender(const process_guard::Protection& protection) {
  // Both functions hold `protection` by reference, so it must outlive the returned `Ender` and its
  // copies.
  return Ender{
      [&protection](const ProcessInfo& p) {
        return process_guard::judge(protection, p.pid, p.name, platform::is_kernel_thread(p.pid, p.ppid));
      },
      [&protection](const ProcessInfo& p) { return process_guard::send_signal(protection, "-15", p.pid, p.name); },
  };
}

bool gpu_column(const collector::SystemSnapshot& snap) { return !snap.gpus.empty() && collector::per_process_gpu_known(); }

// The rows point into `snap.processes`, so they are valid only while that snapshot lives and its
// list is unchanged.
std::vector<collector::TreeRow> visible_tree(const collector::SystemSnapshot& snap, const View& view) {
  const std::string needle = text::to_lower_unicode(view.filter);
  std::vector<const ProcessInfo*> rows;
  rows.reserve(snap.processes.size());
  for (const auto& p : snap.processes) {
    // The user must match exactly, unlike the filter; a process whose user is unknown is hidden
    // while a user is set.
    if (!view.user.empty() && p.user.value_or("") != view.user) continue;
    if (needle.empty() || text::contains(text::to_lower_unicode(p.name), needle) ||
        text::contains(text::to_lower_unicode(p.command), needle))
      rows.push_back(&p);
  }
  const auto before = [&](const ProcessInfo& a, const ProcessInfo& b) { return sorted_before(view.sort, a, b); };
  if (view.tree) return collector::tree_rows(rows, view.folded, before);
  // A stable sort keeps processes that compare equal in the snapshot's order.
  std::stable_sort(rows.begin(), rows.end(), [&](auto* a, auto* b) { return before(*a, *b); });
  std::vector<collector::TreeRow> out;
  out.reserve(rows.size());
  for (const auto* p : rows) out.push_back(collector::TreeRow{p, 0, 0});
  return out;
}

std::vector<const ProcessInfo*> visible_rows(const collector::SystemSnapshot& snap, const View& view) {
  std::vector<const ProcessInfo*> out;
  for (const auto& r : visible_tree(snap, view)) out.push_back(r.process);
  return out;
}

Effect handle_key(View& view, const Key& key, const collector::SystemSnapshot& snap, const Ender& ender) {
  // Tested before the modes below, so Ctrl+C quits even from a text field or a pending question,
  // where q would not.
  if (key.kind == KeyKind::Interrupt) return Effect::Quit;
  // Cleared before the key is handled, since the handlers below may set a new message for the next
  // frame.
  view.message.clear();
  if (view.typing) return typing_key(view, key);
  if (view.confirming) return confirm_key(view, key, snap, ender);
  switch (key.kind) {
    case KeyKind::Escape:
      // Only the name filter is cleared; the user filter and the selection stay.
      view.filter.clear();
      return Effect::Redraw;
    case KeyKind::Up: return move_selection(view, snap, -1);
    case KeyKind::Down: return move_selection(view, snap, 1);
    case KeyKind::Char: break;
    default: return Effect::Refresh;
  }
  const std::string& t = key.text;
  if (t == "q" || t == "Q") return Effect::Quit;
  if (t == "C") {
    view.containers = !view.containers;
    return Effect::Redraw;
  }
  const std::pair<std::string_view, SortKey> sorts[] = {
      {"c", SortKey::Cpu}, {"m", SortKey::Memory}, {"d", SortKey::Disk}, {"n", SortKey::Network}};
  for (const auto& [letter, sort] : sorts)
    if (t == letter) {
      view.sort = sort;
      return Effect::Redraw;
    }
  // Without the GPU column, g falls through to the last line and just takes a new sample.
  if (t == "g" && gpu_column(snap)) {
    view.sort = SortKey::Gpu;
    return Effect::Redraw;
  }
  if (t == "/" || t == "u") {
    // Must be set before the next line, which uses it to pick the text the field opens with: the
    // one now applied, ready to be edited.
    view.typing_user = t == "u";
    view.typing = view.typing_user ? view.user : view.filter;
    return Effect::Redraw;
  }
  if (t == "a") {
    view.show_command = !view.show_command;
    return Effect::Redraw;
  }
  if (t == "t") {
    view.tree = !view.tree;
    return Effect::Redraw;
  }
  // Outside the tree view these two keys fall through and take a new sample, leaving the folded
  // set alone.
  if (view.tree && (t == "-" || t == "+")) return fold(view, snap, t == "-");
  if (t == "k") return ask_to_end(view, snap, ender);
  return Effect::Refresh;  // any other key: a new sample at once
}

}  // namespace kv::top
