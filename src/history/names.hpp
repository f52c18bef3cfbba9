#pragma once
// The interned name record behind history::Name (internal to the history module).
#include <cstdint>
#include <string>

namespace kv::history {

struct NameEntry {
  std::string text;
  std::string json;  // text as a JSON string, written once
  std::uint32_t id = 0;
};

}  // namespace kv::history
