#pragma once
// One process, one name. A process is (pid, start time); its name is the full one the process
// table shows. Every view names it so, and every action that starts from a name finds processes
// by the one rule below and then signals their pids, never a name handed to another tool (pkill
// and pgrep compare the kernel's short name, cut at 15 bytes on Linux, and read it as a pattern).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_tree.hpp"

namespace kv::identity {

using platform::ProcessIdentity;

// The full name of a process listed under the kernel's short name (the comm column of ps):
// where that name was cut, the one the snapshot shows; otherwise, or when the pid is gone or
// now holds a process of another short name, the listed name itself.
std::string display_name(std::uint32_t pid, std::string_view listed);

// How an entry of a fixed list reaches a process name. Where the system's lists name programs
// exactly (Linux), an entry matches the whole name in any case; elsewhere it matches a part of
// the name, in the way each list describes. An empty name or entry matches nothing.
enum class Parts { NameHoldsEntry, EitherWay };
struct Rule {
  platform::ListMatching how = platform::list_matching();
  Parts parts = Parts::NameHoldsEntry;
  bool parts_ignore_case = true;
};
bool matches(std::string_view name, std::string_view entry, const Rule& rule);

// A list prepared once for many names: entries are lower-cased up front.
class NameList {
 public:
  NameList(std::span<const std::string_view> entries, Rule rule);
  NameList(const std::vector<std::string>& entries, Rule rule);
  // The first entry the name matches.
  std::optional<std::size_t> find(std::string_view name) const;
  bool matches(std::string_view name) const { return find(name).has_value(); }
  // Whether this one entry matches the name.
  bool entry_matches(std::size_t entry, std::string_view name) const;
  std::size_t size() const { return entries_.size(); }

 private:
  bool holds(std::string_view lower_name, std::string_view name, std::size_t i) const;
  std::vector<std::string> entries_, lower_;
  Rule rule_;
};

}  // namespace kv::identity
