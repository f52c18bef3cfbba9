// The batch explanation answer: the JSON text cut out of the tool's reply, then its descriptions.
#include "claude_explain/claude_explain.hpp"
#include "fuzz/fuzz.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string json_text = kv::claude_explain::extract_json_text(kv::fuzz::text(data, size));
  KV_FUZZ_CHECK(json_text.size() <= size);
  if (auto d = kv::claude_explain::parse_descriptions(json_text))
    for (const auto& [name, text] : *d) KV_FUZZ_CHECK(kv::text::is_valid_utf8(name) && kv::text::is_valid_utf8(text));
  return 0;
}
