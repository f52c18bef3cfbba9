#pragma once
// What the terminal monitor shows and how keys change it: pure, so frames and key handling are
// tested without a terminal.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "collector/snapshot.hpp"
#include "collector/tree.hpp"
#include "process_guard/process_guard.hpp"

namespace kv::top {

struct TermSize {
  unsigned columns = 0;
  unsigned rows = 0;
};

// The smallest window a frame fits in: the five heading lines, one process row and the free
// row under them, and a name column of 12 beside PID, CPU, MEM and the sort column.
inline constexpr unsigned kMinColumns = 50;
inline constexpr unsigned kMinRows = 7;

enum class SortKey { Cpu, Memory, Disk, Network, Gpu };
std::string_view sort_name(SortKey k);

struct View {
  SortKey sort = SortKey::Cpu;
  std::string filter;                      // applied; matched case-insensitively within names and command lines
  std::optional<std::string> typing;       // the filter being typed after '/' (or the user after 'u')
  bool typing_user = false;                // what is being typed is the user
  std::string user;                        // only this user's processes; empty: everyone's
  bool show_command = true;                // 'a': the command line after the columns, where it fits
  bool tree = false;                       // 't': each process under its parent
  std::unordered_set<std::uint32_t> folded;  // pids whose branches '-' folded
  std::optional<std::uint32_t> selected;   // pid; the first row when unset or no longer shown
  std::optional<std::uint32_t> confirming; // pid waiting for 'y'
  std::string confirming_name;
  std::string message;                     // one line of feedback, until the next key
  bool containers = false;                 // 'C': the engine's containers instead of the processes
};

enum class KeyKind { Char, Enter, Escape, Backspace, Up, Down, Interrupt };
struct Key {
  KeyKind kind = KeyKind::Char;
  std::string text;  // the character (UTF-8) for KeyKind::Char
};
// Bytes read from a raw terminal, as keys. A lone ESC is the Escape key; ESC '[' or ESC 'O'
// starts a sequence (arrows; others are skipped whole).
std::vector<Key> decode_keys(std::string_view bytes);

enum class Effect {
  Redraw,   // the same sample, drawn again at once
  Refresh,  // a new sample at once
  Quit,
};

// Ends a process: the guard's verdict and the signal. Injected so tests never signal anything.
struct Ender {
  std::function<process_guard::Verdict(const collector::ProcessInfo&)> judge;
  std::function<bool(const collector::ProcessInfo&)> terminate;  // SIGTERM through the guard
};
// The guard of this run, and `kill -15` through it.
Ender guarded_ender(const process_guard::Protection& protection);

// Whether frames show a per-process GPU column (and 'g' sorts by it): a GPU is there and the
// system tells per-process use.
bool gpu_column(const collector::SystemSnapshot& snap);

// The processes a frame lists, in order: those matching the filter, sorted by the view's key.
std::vector<const collector::ProcessInfo*> visible_rows(const collector::SystemSnapshot& snap, const View& view);
// The same rows with their depth in the tree (all 0 outside the tree view).
std::vector<collector::TreeRow> visible_tree(const collector::SystemSnapshot& snap, const View& view);

Effect handle_key(View& view, const Key& key, const collector::SystemSnapshot& snap, const Ender& ender);

// One frame for a terminal of the given size (none: the size is unknown, and 21 rows of the full
// width are drawn). Every line is cut to the window's width, so nothing wraps; the frame uses all
// rows but the last, so the cursor never scrolls it.
std::string render_frame(const collector::SystemSnapshot& snap, const View& view, std::optional<TermSize> size);

}  // namespace kv::top
