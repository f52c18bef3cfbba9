#pragma once
// What a process is and whether it may be quit: the built-in catalogue, then classification rules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "knowledge/catalogue.hpp"
#include "platform/os.hpp"
#include "util/json.hpp"

namespace kv::knowledge {

struct ProcessExplanation {
  std::string name;
  std::string description;
  std::string high_usage_cause;
  std::string safe_to_quit;  // "safe", "caution", "dangerous" or "unknown"
  std::string quit_consequence;
  std::string source;  // "knowledge_base", "heuristic" or "cached"
  std::uint8_t tier = 0;
  bool is_known = false;
  std::string category;  // empty for catalogue answers
};

// Exact key, then containment, then key prefix, then the classification rules. Never fails.
ProcessExplanation explain_process(std::string_view query);
// The same for a given OS: on Linux its own processes come first, macOS-only entries are left
// out, containment matches whole words, and short daemon names are not called Apple's.
ProcessExplanation explain_process_on(platform::Os os, std::string_view query);

// The lookup used for one-line descriptions: exact key, else the first entry whose key or name
// contains the query or whose name is contained in it. No prefix step, no classification.
std::optional<std::string_view> catalogue_description(std::string_view query);
std::optional<std::string_view> catalogue_description_on(platform::Os os, std::string_view query);

json::Generic to_json_value(const ProcessExplanation& e);
std::string format_explanation(const ProcessExplanation& e);

// The `explain` command.
int run_explain_command(const std::string& process);

}  // namespace kv::knowledge
