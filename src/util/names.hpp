#pragma once
#include <string_view>

#include "util/text.hpp"

namespace kv {

// Process-name matching in both directions: the name holds the entry, or the entry holds the
// name. The second direction needs a name of at least six characters: shorter names ("Dock",
// "clang") are parts of unrelated entries ("com.docker.hyperkit", "clangd"). Empty names never match.
inline bool names_match_either_way(std::string_view name, std::string_view entry) {
  if (name.empty()) return false;
  if (text::contains(name, entry)) return true;
  return text::char_count(name) >= 6 && text::contains(entry, name);
}

}  // namespace kv
