/*
 * Turns a process name into an explanation of what it is and whether it may be quit. A lookup goes
 * through a per-system catalogue built from static rows: exact key first, then a walk over
 * lowercased keys and names. When explain_process_on finds nothing there, classify picks a
 * category from the shape of the name and heuristic fills in fixed text for it, so that path
 * always has an answer, while catalogue_description_on returns nothing instead. The catalogues are
 * the only shared state and don't change once built. Formatting and the command's printing sit on
 * top of the lookup.
 */
#include "knowledge/knowledge.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <unordered_map>
#include <vector>

#include "platform/os.hpp"
#include "util/text.hpp"

namespace kv::knowledge {
namespace {

struct Entry {
  const CatalogueRow* row;
  std::string lower_key, lower_name;
};

// Built once, on first use (thread-safe static initialisation); only read afterwards.
struct Catalogue {
  // Entries point at rows and the keys of by_key are views of row text, so the row tables must
  // outlive the catalogue, which lasts until the program ends.
  std::vector<Entry> entries;  // table order, the order every walk follows
  std::unordered_map<std::string_view, std::size_t> by_key;

  // Rows are gathered in order of precedence for the walks: Linux rows, then the shared ones, then
  // the developer ones. Since the first match in a walk wins, moving a group changes which entry
  // answers a partial name.
  explicit Catalogue(platform::Os os) {
    const bool linux_rows = os == platform::Os::Linux;
    std::vector<const CatalogueRow*> rows;
    if (linux_rows)
      for (const auto& row : linux_catalogue_rows()) rows.push_back(&row);
    for (const auto& row : catalogue_rows())
      if (!linux_rows || !macos_only(row)) rows.push_back(&row);
    for (const auto& row : developer_catalogue_rows()) rows.push_back(&row);
    for (const CatalogueRow* r : rows) {
      const CatalogueRow& row = *r;
      // entries.size() is the index the entry will get if it is pushed, so map and vector stay in
      // step. With a repeated key the map keeps the old index: if a key first stood at 3, a later
      // row with that key replaces entries[3] and is met at position 3 in a walk, not at the end.
      const auto [it, fresh] = by_key.try_emplace(row.key, entries.size());
      Entry e{r, text::to_lower_unicode(row.key), text::to_lower_unicode(row.name)};
      if (fresh)
        entries.push_back(std::move(e));
      else
        entries[it->second] = std::move(e);  // a repeated key: the later entry wins
    }
  }
};

// Both catalogues are built on the first call, whichever system is asked for. Callers may keep
// references and views into them.
const Catalogue& catalogue(platform::Os os) {
  static const Catalogue mac(platform::Os::MacOS);
  static const Catalogue linux(platform::Os::Linux);
  return os == platform::Os::Linux ? linux : mac;
}

ProcessExplanation from_entry(const CatalogueRow& r) {
  return ProcessExplanation{std::string(r.name), std::string(r.description), std::string(r.high_usage_cause),
                            std::string(r.safe_to_quit), std::string(r.quit_consequence), "knowledge_base", 2, true, ""};
}

// substr clamps the length, so a string shorter than the prefix compares unequal without a size
// check.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size check has to come first: without it the subtraction would wrap around and substr would
// throw.
bool ends_with(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

// Expects lowercased text, which is why capitals are not listed. Bytes from 0x80 up count as word
// characters, so a multi-byte UTF-8 letter is never taken for a word boundary.
bool word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80; }

// Containment on Linux: the query must start at a word of the key or name and end at a word's
// end, so "chrome" finds "Google Chrome" but "dock" finds nothing in "dockerd". A query of 15
// bytes or more may end inside a word: it is a name the kernel cut short.
bool contains_as_words(std::string_view hay, std::string_view q) {
  // An empty query matches every entry, so on Linux it ends at the first row of the table unless a
  // key matched exactly.
  if (q.empty()) return true;
  // Each occurrence is tried, because an early one may fail where a later one fits. For "dock" in
  // "dockerd dock", the hit at 0 is followed by "e" and fails; the hit at 8 follows a space, ends
  // the string and matches.
  for (std::size_t at = hay.find(q); at != std::string_view::npos; at = hay.find(q, at + 1)) {
    // A query that begins with punctuation brings its own boundary: "-gtk" may start right after a
    // letter. The same goes for its last character below.
    const bool starts = at == 0 || !word_char(hay[at - 1]) || !word_char(q.front());
    const std::size_t end = at + q.size();
    const bool ends = end == hay.size() || !word_char(hay[end]) || !word_char(q.back()) || q.size() >= 15;
    if (starts && ends) return true;
  }
  return false;
}

bool contains_query(platform::Os os, std::string_view hay, std::string_view lq) {
  return os == platform::Os::Linux ? contains_as_words(hay, lq) : text::contains(hay, lq);
}

// Linux names say nothing of Apple; a short name ending in "d" is still most likely a daemon.
std::string_view classify_linux(std::string_view lq) {
  // This test runs before the prefixes, so they decide only for names that don't end in "d" or
  // have 20 bytes or more.
  if (ends_with(lq, "d") && lq.size() < 20) return "Linux System";
  if (starts_with(lq, "com.google.")) return "Google";
  if (starts_with(lq, "com.microsoft.")) return "Microsoft";
  if (starts_with(lq, "com.docker.")) return "Docker";
  return "Unknown";
}

std::string_view classify(platform::Os os, std::string_view lq) {
  if (os == platform::Os::Linux) return classify_linux(lq);
  const std::size_t n = lq.size();
  // Security names are tested first because some of them, such as "syspolicyd", would otherwise be
  // caught by the daemon rule below and be rated less strictly.
  if (lq == "mrt" || (n >= 8 && starts_with(lq, "xprotect")) || lq == "gatekeeper" || lq == "syspolicyd" ||
      (n >= 11 && text::contains(lq, "gatekeeper")) || lq == "endpointsecurityd")
    return "Apple Security";
  if (n >= 10 && starts_with(lq, "com.apple.")) return "Apple System";
  if (ends_with(lq, "d") && n < 20) return "Apple System";
  // A shortcut that changes no answer: the shortest vendor prefix below is 11 bytes long, so a
  // shorter name could not match one.
  if (n < 11 && !ends_with(lq, "d")) return "Unknown";
  if (starts_with(lq, "com.google.")) return "Google";
  if (starts_with(lq, "com.microsoft.")) return "Microsoft";
  if (starts_with(lq, "com.docker.")) return "Docker";
  return "Unknown";
}

// tier and is_known keep their defaults, 0 and false, which sets these answers apart from
// catalogue ones. The category strings are compared literally, so they must stay the same as those
// classify returns.
ProcessExplanation heuristic(std::string_view query, std::string_view category) {
  ProcessExplanation e;
  e.name = std::string(query);
  e.high_usage_cause = "Open the process details or ask Claude for analysis.";
  e.source = "heuristic";
  e.category = std::string(category);
  if (category == "Apple Security") {
    e.description = "macOS security and malware protection process.";
    e.safe_to_quit = "dangerous";
    e.quit_consequence = "Disabling security protection. Process will restart automatically.";
  } else if (category == "Apple System") {
    e.description = "macOS system process.";
    e.safe_to_quit = "caution";
    e.quit_consequence = "System service may restart automatically.";
  } else if (category == "Linux System") {
    e.description = "Linux system service (daemon).";
    e.safe_to_quit = "caution";
    e.quit_consequence = "System service may restart automatically.";
  } else if (category == "Unknown") {
    e.description = "This process isn't in our database yet.";
    e.safe_to_quit = "unknown";
    e.quit_consequence = "Unknown — check process details before quitting.";
  } else {
    // This branch takes any category not named above, and whatever is neither Google nor Microsoft
    // gets the Docker text. A new category from classify needs its own branch.
    e.description = category == "Google" ? "Google application process."
                    : category == "Microsoft" ? "Microsoft application process."
                                              : "Docker container platform process.";
    e.safe_to_quit = "unknown";
    e.quit_consequence = "Check process details before quitting.";
  }
  return e;
}

}  // namespace

ProcessExplanation explain_process(std::string_view query) { return explain_process_on(platform::current_os(), query); }

ProcessExplanation explain_process_on(platform::Os os, std::string_view query) {
  const Catalogue& c = catalogue(os);
  // The exact lookup uses the query as given, case included; the later steps compare lowercased
  // text.
  if (auto it = c.by_key.find(query); it != c.by_key.end()) return from_entry(*c.entries[it->second].row);
  const std::string lq = text::to_lower_unicode(query);
  for (const auto& e : c.entries)
    if (contains_query(os, e.lower_key, lq) || contains_query(os, e.lower_name, lq)) return from_entry(*e.row);
  // The reverse direction: here the query is longer than the key, as with a known name followed by
  // a suffix. Keys under 3 bytes are passed over, since they would claim too many unrelated names.
  // It runs as a separate walk so that a containment match anywhere in the table beats a prefix
  // match.
  for (const auto& e : c.entries)
    if (e.lower_key.size() >= 3 && starts_with(lq, e.lower_key)) return from_entry(*e.row);
  return heuristic(query, classify(os, lq));
}

std::optional<std::string_view> catalogue_description(std::string_view query) {
  return catalogue_description_on(platform::current_os(), query);
}

// The result is a view of the row's text, not a copy, and stays valid because the rows do.
std::optional<std::string_view> catalogue_description_on(platform::Os os, std::string_view query) {
  const Catalogue& c = catalogue(os);
  if (auto it = c.by_key.find(query); it != c.by_key.end()) return c.entries[it->second].row->description;
  const std::string lq = text::to_lower_unicode(query);
  // The last test, an entry's name inside the query, uses plain containment on both systems; the
  // word rule applies only to the first two.
  for (const auto& e : c.entries)
    if (contains_query(os, e.lower_key, lq) || contains_query(os, e.lower_name, lq) || text::contains(lq, e.lower_name))
      return e.row->description;
  return std::nullopt;
}

json::Generic to_json_value(const ProcessExplanation& e) {
  return json::Generic{{"name", e.name},
                       {"description", e.description},
                       {"high_usage_cause", e.high_usage_cause},
                       {"safe_to_quit", e.safe_to_quit},
                       {"quit_consequence", e.quit_consequence},
                       {"source", e.source},
                       {"tier", e.tier},
                       {"is_known", e.is_known},
                       {"category", e.category}};
}

// The name goes through text::printable because in a heuristic answer it is the query exactly as
// the caller gave it. A rating other than the three listed is shown with "?".
std::string format_explanation(const ProcessExplanation& e) {
  const char* mark = e.safe_to_quit == "safe"        ? "✓"
                     : e.safe_to_quit == "caution"   ? "⚠"
                     : e.safe_to_quit == "dangerous" ? "✗"
                                                     : "?";
  return fmt::format("Process: {}\nSource:  {} (tier {})\n\n{}\n\nHigh usage: {}\nSafety:  {} {}\nIf quit: {}\n", text::printable(e.name),
                     e.source, e.tier, e.description, e.high_usage_cause, mark, e.safe_to_quit, e.quit_consequence);
}

// Returns 0 for an unknown process too, since a heuristic answer is still an answer. The write is
// not checked here; finish_output in main flushes stdout and turns a failure into the exit status.
int run_explain_command(const std::string& process) {
  const std::string out = format_explanation(explain_process(process));
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace kv::knowledge
