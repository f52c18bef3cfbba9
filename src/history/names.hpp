#pragma once
// The shared name record behind history::Name (internal to the history module).
#include <atomic>
#include <cstddef>
#include <string>

namespace kv::history {

struct NameEntry {
  std::string text;
  std::atomic<std::size_t> holders{0};
};

}  // namespace kv::history
