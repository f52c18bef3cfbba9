// The grammar as plain data for the generators: walked from the parser's own definition.
#include <CLI/CLI.hpp>

#include <algorithm>

#include "cli/grammar.hpp"
#include "completions/completions.hpp"
#include "util/text.hpp"

namespace kv::completions {
namespace {

// CLI11 leaves entries with an empty group name out of its help, and walk applies the same test
// here. A hidden subcommand takes everything below it out of the tree too.
bool hidden(const CLI::Option* o) { return o->get_group().empty(); }
bool hidden(const CLI::App* a) { return a->get_group().empty(); }

// Both keys must match exactly: path is the command words joined by spaces, id an option's long
// name or a positional's lowered value name. With "report generate" and "mode" the argument gets
// the three modes; without a matching entry it stays as it was.
void attach_values(Arg& a, const std::string& path, const std::string& id) {
  for (const ValueSet& v : value_sets()) {
    if (v.path != path || v.arg != id) continue;
    // An entry with no words stands for profile ids, which the static table cannot list, so
    // "profile delete" gets the flag and the loop below adds nothing.
    if (v.values.empty()) a.profile_ids = true;
    for (auto word : v.values) a.values.emplace_back(word);
  }
}

// Depth first. The path leaves out the program's own name: the root is walked with "", its child
// with "report", the grandchild with "report generate", which is the form the value table is keyed
// by.
Node walk(const CLI::App& app, const std::string& path) {
  // Initialised by position, so a change to the order of Node's fields has to be followed here.
  Node n{app.get_name(), app.get_description(), {}, {}, {}, app.get_require_subcommand_min() > 0};
  for (const CLI::Option* o : app.get_options()) {
    if (hidden(o) || o == app.get_help_all_ptr()) continue;  // -h and --help are two flags of one meaning
    Arg a;
    a.help = o->get_description();
    a.default_value = o->get_default_str();
    a.required = o->get_required();
    if (o->get_positional()) {
      a.value_name = o->get_type_name();
      a.repeats = o->get_items_expected_max() > 1;
      // A positional has no long name to look up, so a type name such as MODE is lowered to match
      // the table's "mode".
      attach_values(a, path, text::to_lower_ascii(a.value_name));
      n.positionals.push_back(std::move(a));
      continue;
    }
    // Only a fallback: the next line replaces it when the help option declares a long name of its
    // own.
    if (o == app.get_help_ptr()) a.long_name = "help";
    if (!o->get_lnames().empty()) a.long_name = o->get_lnames().front();
    if (!o->get_snames().empty()) a.short_name = o->get_snames().front();
    // A flag expects zero values, so its value name stays empty.
    if (o->get_expected_max() != 0) a.value_name = o->get_type_name();
    attach_values(a, path, a.long_name);
    n.options.push_back(std::move(a));
  }
  // The empty filter makes CLI11 return every declared subcommand; the overload without an
  // argument returns only those parsed from a command line.
  for (const CLI::App* s : app.get_subcommands({})) {
    if (hidden(s)) continue;
    n.subcommands.push_back(walk(*s, path.empty() ? s->get_name() : path + " " + s->get_name()));
  }
  return n;
}

}  // namespace

// Built once on first use, so the returned reference stays valid. After renaming a command or
// option, change its entry here too, or walk finds no match and the words silently disappear.
const std::vector<ValueSet>& value_sets() {
  static const std::vector<std::string_view> modes{"conservative", "balanced", "aggressive"};
  static const std::vector<ValueSet> sets{
      {"analyze", "format", {"text", "json", "csv"}},
      {"score", "format", {"text", "json"}},
      {"containers", "format", {"text", "json"}},
      {"projects", "format", {"text", "json"}},
      {"score", "history", {"1d", "7d", "30d"}},
      {"optimize", "mode", modes},
      {"report generate", "mode", modes},
      {"report generate", "format", {"text", "json"}},
      {"schedule set", "mode", modes},
      {"schedule set", "days", {"daily", "weekdays", "weekends", "mon", "tue", "wed", "thu", "fri", "sat", "sun"}},
      {"alerts add", "webhook-type", {"slack", "discord", "generic"}},
      {"alerts toggle", "enable", {"true", "false"}},
      {"profile activate", "profile", {}},
      {"profile delete", "profile", {}},
      {"profile export", "profile", {}},
  };
  return sets;
}

Node command_tree() {
  const auto app = cli::command_line_definition();
  Node root = walk(*app, "");
  // `help` takes a command word; offer the top-level ones.
  for (Node& s : root.subcommands) {
    if (s.name != "help") continue;
    // Runs after the walk because it needs the finished list of top-level names, "help" itself
    // among them. Only the value lists grow, so the references into the tree hold.
    for (Arg& p : s.positionals)
      for (const Node& c : root.subcommands) p.values.push_back(c.name);
  }
  return root;
}

// Gives the same form of path as walk builds. Index 0 is the root and is skipped: root, report,
// generate becomes "report generate", and an empty stack or the root alone gives "".
std::string path_of(const std::vector<const Node*>& stack) {
  std::string out;
  for (std::size_t i = 1; i < stack.size(); ++i) out += (out.empty() ? "" : " ") + stack[i]->name;
  return out;
}

}  // namespace kv::completions
