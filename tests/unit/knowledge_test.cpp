/*
 * Pins down how a process name is looked up in the built-in catalogues and what the fallback rules
 * say when no entry matches. A catalogue match gives the entry's own name and is_known; otherwise
 * the rules return the query as the name, together with a category. Matching also works by
 * containment and prefix, so a new entry can capture queries meant for another, and the loops over
 * whole tables check that each key still leads to its own name. The wrappers below fix the system,
 * so the macOS and Linux answers are both tested on any host.
 */
#include "knowledge/knowledge.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace kv::knowledge;

namespace {
// The macOS catalogue and rules, whatever system the tests run on.
ProcessExplanation explain_mac(std::string_view q) { return explain_process_on(kv::platform::Os::MacOS, q); }
// Gives nullopt where no entry matches, while the explain calls then turn to the rules.
std::optional<std::string_view> describe_mac(std::string_view q) { return catalogue_description_on(kv::platform::Os::MacOS, q); }
ProcessExplanation explain_linux(std::string_view q) { return explain_process_on(kv::platform::Os::Linux, q); }
}  // namespace

TEST(Catalogue, EveryEntryAnswersByItsKey) {
  const auto rows = catalogue_rows();
  ASSERT_EQ(rows.size(), 88u);  // 82 and the six container engines' VMs
  std::set<std::string_view> keys;
  for (const auto& r : rows) {
    // insert reports false in second for a key already present, which exposes duplicates.
    EXPECT_TRUE(keys.insert(r.key).second) << r.key;
    EXPECT_TRUE(r.safe_to_quit == "safe" || r.safe_to_quit == "caution" || r.safe_to_quit == "dangerous") << r.key;
    EXPECT_FALSE(r.description.empty() || r.high_usage_cause.empty() || r.quit_consequence.empty()) << r.key;
    // A key may be part of another key in the table, yet it must still find its own row, so an
    // exact match has to count for more than containment.
    const auto e = explain_mac(r.key);
    EXPECT_EQ(e.name, r.name);
    EXPECT_EQ(e.tier, 2);
    EXPECT_TRUE(e.is_known);
  }
  // The first row matters beyond its order: the empty query is answered with it, as the "iCloud
  // Sync" case below expects. Moving another row to the front changes that answer.
  EXPECT_EQ(rows.front().key, "com.apple.bird");
  EXPECT_EQ(rows.back().key, "OrbStack Helper");
}

// The rows with a heuristic source show the order of the rules. "gatekeeperd" would also fit the
// rule for short names ending in d, but the security rule comes first. That short-name rule takes
// 19 bytes and refuses 20, which is why "com.google.keystone.agentd", at 26 bytes and ending in d,
// gets as far as the Google rule.
TEST(ExplainProcess, LookupStepsAndClassification) {
  struct Case {
    const char* query;
    const char* name;
    const char* source;
    const char* category;
    const char* safety;
  } cases[] = {
      {"kernel_task", "kernel_task", "knowledge_base", "", "dangerous"},
      {"chrome", "Chrome", "knowledge_base", "", "safe"},                       // containment, case-folded
      {"python3.12", "Python 3", "knowledge_base", "", "caution"},             // key prefix
      {"com.apple.Safari.SafeBrowsing", "Safari", "knowledge_base", "", "safe"},  // prefix before com.apple.
      {"XProtectPluginService", "XProtect", "knowledge_base", "", "dangerous"},
      {"mrt", "MRT", "knowledge_base", "", "dangerous"},                       // containment wins over rules
      {"", "iCloud Sync", "knowledge_base", "", "caution"},                    // the empty query: first entry
      {"gatekeeperd", "gatekeeperd", "heuristic", "Apple Security", "dangerous"},  // 11 bytes holding "gatekeeper"
      {"com.apple.newthing", "com.apple.newthing", "heuristic", "Apple System", "caution"},
      {"abcdefghijklmnopqrd", "abcdefghijklmnopqrd", "heuristic", "Apple System", "caution"},  // 19 bytes, ends d
      {"abcdefghijklmnopqrsd", "abcdefghijklmnopqrsd", "heuristic", "Unknown", "unknown"},  // 20 bytes
      {"com.google.keystone.agentd", "com.google.keystone.agentd", "heuristic", "Google", "unknown"},  // 26 bytes
      {"com.google.Keystone", "com.google.Keystone", "heuristic", "Google", "unknown"},
      {"com.microsoft.autoupdate", "com.microsoft.autoupdate", "heuristic", "Microsoft", "unknown"},
      {"com.docker.vmnetd.helper", "com.docker.vmnetd.helper", "heuristic", "Docker", "unknown"},
      {"zzqq", "zzqq", "heuristic", "Unknown", "unknown"},
      {"abcdefghij", "abcdefghij", "heuristic", "Unknown", "unknown"},  // 10 bytes, no d
  };
  for (const auto& c : cases) {
    const auto e = explain_mac(c.query);
    EXPECT_EQ(e.name, c.name) << c.query;
    EXPECT_EQ(e.source, c.source) << c.query;
    // Empty for catalogue entries; only the rules assign a category.
    EXPECT_EQ(e.category, c.category) << c.query;
    EXPECT_EQ(e.safe_to_quit, c.safety) << c.query;
    // Wrapped in std::string so that the text is compared; two const char* would compare
    // addresses.
    EXPECT_EQ(e.tier, std::string(c.source) == "knowledge_base" ? 2 : 0) << c.query;
  }
}

TEST(ExplainProcess, SecurityRulesForUncataloguedNames) {
  // "gatekeeper" itself is inside the key "GatekeeperHelper"; longer names reach the rules.
  EXPECT_TRUE(explain_mac("gatekeeper").is_known);
  // Twelve bytes, no final d and no com.apple. prefix, so the word inside the name is what leads
  // to Apple Security. The added letters also keep the query from fitting inside
  // "GatekeeperHelper".
  const auto e = explain_mac("xgatekeeperx");
  EXPECT_EQ(e.category, "Apple Security");
  EXPECT_EQ(e.description, "macOS security and malware protection process.");
  EXPECT_EQ(e.high_usage_cause, "Open the process details or ask Claude for analysis.");
  EXPECT_FALSE(e.is_known);
}

TEST(ExplainProcess, TerminalAndJsonForms) {
  EXPECT_EQ(format_explanation(explain_mac("zzqq")),
            "Process: zzqq\nSource:  heuristic (tier 0)\n\nThis process isn't in our database yet.\n\n"
            "High usage: Open the process details or ask Claude for analysis.\nSafety:  ? unknown\n"
            "If quit: Unknown — check process details before quitting.\n");
  EXPECT_NE(format_explanation(explain_mac("launchd")).find("Safety:  ✗ dangerous\n"), std::string::npos);
  // The first 60 characters end inside the word "our", enough to fix the order of the first two
  // fields and the compact spacing without repeating the whole text.
  EXPECT_EQ(kv::json::compact(to_json_value(explain_mac("zzqq"))).substr(0, 60),
            R"({"category":"Unknown","description":"This process isn't in o)");
}

// Here an entry's name may also lie inside the query, which the single lookup doesn't try. In
// exchange the prefix step is absent: "python3.12" is explained as Python 3 above but gets no
// description here.
TEST(CatalogueDescription, BatchLookupAlsoMatchesNamesInsideTheQuery) {
  EXPECT_EQ(describe_mac("com.google.Chrome"), explain_mac("com.google.Chrome").description);
  // "Go" (the display name of "go") is contained in this query.
  EXPECT_EQ(describe_mac("my-google-thing"), explain_mac("go").description);
  EXPECT_EQ(describe_mac("python3.12"), std::nullopt);  // no prefix step here
  EXPECT_EQ(describe_mac("zzqq"), std::nullopt);
}

TEST(ExplainProcessLinux, LinuxProcessesAndRules) {
  struct Case {
    const char* query;
    const char* name;
    const char* safety;
    const char* category;
  };
  // Containment is stricter here than on macOS: "docker" matches as a whole word of "Docker
  // Engine", while "dock" is only part of one and falls through to the rules. "frobnicated", 11
  // bytes ending in d, is taken for a daemon; "kernel_task" belongs to the macOS catalogue and is
  // unknown here.
  const Case cases[] = {
      {"systemd", "systemd", "dangerous", ""},
      {"sshd", "SSH Server", "caution", ""},
      {"dockerd", "Docker Engine", "caution", ""},
      {"docker", "Docker Engine", "caution", ""},       // a whole word of the display name
      {"chrome", "Google Chrome", "safe", ""},
      {"kworker/3:1H-kblockd", "Linux kernel thread", "dangerous", ""},  // by key prefix
      {"ksoftirqd/0", "Linux kernel thread", "dangerous", ""},
      {"rcu_preempt", "Linux kernel thread", "dangerous", ""},
      {"gnome-shell", "GNOME Shell", "dangerous", ""},
      {"node", "Node.js", "caution", ""},                // the shared entries stay
      {"dock", "dock", "unknown", "Unknown"},            // neither Docker Desktop nor the Engine
      {"kernel_task", "kernel_task", "unknown", "Unknown"},
      {"frobnicated", "frobnicated", "caution", "Linux System"},
      {"systemd-resolve", "DNS Resolver", "caution", ""},  // the kernel's 15-byte cut of systemd-resolved
  };
  for (const auto& c : cases) {
    const auto e = explain_linux(c.query);
    EXPECT_EQ(e.name, c.name) << c.query;
    EXPECT_EQ(e.safe_to_quit, c.safety) << c.query;
    EXPECT_EQ(e.category, c.category) << c.query;
  }
  EXPECT_EQ(explain_linux("frobnicated").description, "Linux system service (daemon).");
  EXPECT_EQ(explain_mac("dock").name, "Docker Desktop");  // macOS keeps its own answer
  // Guards against shadowing: a row whose key is caught by another row's prefix or containment
  // would come back with the wrong name.
  for (const auto& r : linux_catalogue_rows()) EXPECT_EQ(explain_linux(r.key).name, r.name) << r.key;
}

// The developer rows are shared by both systems, so their keys must be new to both catalogues, and
// each must give its own name on both. This compares whole keys only; capture by containment shows
// up in the loops of the earlier tests, which look up every macOS and Linux key.
TEST(Catalogue, DeveloperProcessesOnBothSystemsWithoutShadowingOthers) {
  std::set<std::string_view> earlier;
  for (const auto& r : catalogue_rows()) earlier.insert(r.key);
  for (const auto& r : linux_catalogue_rows()) earlier.insert(r.key);
  for (const auto& r : developer_catalogue_rows()) {
    EXPECT_FALSE(earlier.count(r.key)) << r.key << " is already catalogued";
    EXPECT_TRUE(r.safe_to_quit == "safe" || r.safe_to_quit == "caution" || r.safe_to_quit == "dangerous") << r.key;
    EXPECT_FALSE(r.description.empty() || r.high_usage_cause.empty() || r.quit_consequence.empty()) << r.key;
    for (const auto& e : {explain_mac(r.key), explain_linux(r.key)}) {
      EXPECT_EQ(e.name, r.name) << r.key;
      EXPECT_TRUE(e.is_known) << r.key;
    }
  }
  // Names as the process table shows them: kernel threads by their pattern, a shim by its runtime.
  struct Case {
    const char* query;
    const char* name;
  } cases[] = {
      {"kworker/u16:3-events_unbound", "Linux kernel thread"}, {"kdamond.0", "Linux kernel thread"},
      {"rcu_preempt", "Linux kernel thread"},                 {"ksoftirqd/3", "Linux kernel thread"},
      {"zsh", "Z shell (zsh)"},                                         {"cc1plus", "GCC C++ compiler"},
      {"git-lfs", "Git LFS"},                                 {"containerd-shim-runc-v2", "containerd-shim-runc-v2"},
  };
  for (const auto& c : cases) {
    const auto e = explain_linux(c.query);
    // The string_view makes this a comparison of text, not of pointers. For this shim only a
    // catalogue match is required, whatever display name its row carries.
    if (std::string_view(c.name) == "containerd-shim-runc-v2")
      EXPECT_TRUE(e.is_known) << c.query;  // its own row, kept
    else
      EXPECT_EQ(e.name, c.name) << c.query;
  }
}
