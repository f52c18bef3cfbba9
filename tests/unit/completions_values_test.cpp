#include "completions/completions.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "alerts/alerts.hpp"
#include "optimize/optimize.hpp"
#include "schedule/schedule.hpp"
#include "score/score_history.hpp"

namespace kv::completions {
namespace {

// Matches an option by its long name and a positional by its value name in lower case, at the node
// whose path equals `path`. The result points into `root`, which must outlive it; null means no
// match.
const Arg* find_arg(const Node& root, std::string_view path, std::string_view id) {
  const Arg* found = nullptr;
  for_each_node(root, [&](const Node& n, const std::vector<const Node*>& stack) {
    if (path_of(stack) != path) return;
    for (const Arg& a : n.options)
      if (a.long_name == id) found = &a;
    for (const Arg& a : n.positionals) {
      std::string name = a.value_name;
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (name == id) found = &a;
    }
  });
  return found;
}

// Each value set names an argument that exists, and offers only what the feature accepts.
TEST(CompletionValues, NameRealArgumentsAndOnlyAcceptedValues) {
  // Kept in a variable because find_arg returns pointers into this tree.
  const Node root = command_tree();
  for (const ValueSet& v : value_sets()) {
    const Arg* a = find_arg(root, v.path, v.arg);
    ASSERT_NE(a, nullptr) << v.path << " " << v.arg;
    // An argument that takes profile ids must have an empty value list, and one that does not must
    // offer values.
    EXPECT_EQ(a->profile_ids, v.values.empty()) << v.path << " " << v.arg;
    for (auto value : v.values) {
      if (v.arg == "mode") {
        EXPECT_TRUE(optimize::parse_mode(value).has_value()) << value;
      }
      if (v.arg == "webhook-type") {
        EXPECT_TRUE(alerts::parse_type_option(value).has_value()) << value;
      }
      if (v.arg == "days") {
        EXPECT_TRUE(schedule::parse_schedule_days(value).ok()) << value;
      }
      if (v.arg == "history") {
        EXPECT_TRUE(score::valid_history_range(value)) << value;
      }
    }
  }
}

// Command words, option names and values go into the scripts unquoted in places (case patterns,
// word lists): they must stay plain words.
TEST(CompletionValues, EveryWordOfTheGrammarIsPlain) {
  auto plain = [](const std::string& w) {
    return !w.empty() && std::all_of(w.begin(), w.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; });
  };
  for_each_node(command_tree(), [&](const Node& n, const std::vector<const Node*>&) {
    EXPECT_TRUE(plain(n.name)) << n.name;
    for (const Arg& a : n.options) {
      // An empty long or short name means the option lacks that form; a command name may not be
      // empty.
      EXPECT_TRUE(a.long_name.empty() || plain(a.long_name)) << a.long_name;
      EXPECT_TRUE(a.short_name.empty() || plain(a.short_name)) << a.short_name;
      for (const auto& v : a.values) EXPECT_TRUE(plain(v)) << v;
    }
    for (const Arg& a : n.positionals)
      for (const auto& v : a.values) EXPECT_TRUE(plain(v)) << v;
  });
}

}  // namespace
}  // namespace kv::completions

TEST(ManualPage, DatedByTheReleaseOrSourceDateEpoch) {
  struct Case {
    const char* epoch;
    const char* want;
  } cases[] = {
      {nullptr, "2027-01-04"},     {"", "2027-01-04"},         {"0", "1970-01-01"},
      {"1700000000", "2023-11-14"}, {"17e8", "2027-01-04"},     {"-5", "2027-01-04"},
      {"99999999999999999999", "2027-01-04"},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::completions::manual_page_date(c.epoch), c.want) << (c.epoch ? c.epoch : "unset");
  // The page's title line carries the date between the section and the source.
  const auto page = kv::completions::manual_page(kv::completions::command_tree());
  const auto th = page.substr(page.find(".TH "), page.find('\n', page.find(".TH ")) - page.find(".TH "));
  EXPECT_TRUE(th.starts_with(".TH KESTORAVIN 1 \"") && th.find("\"\"") == std::string::npos) << th;
}
