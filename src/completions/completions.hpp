#pragma once
// Shell completions and the manual page, generated from the parser's own grammar so that a
// command or option added there reaches them without a second list to keep.
#include <string>
#include <string_view>
#include <vector>

namespace kv::completions {

// An option, or a positional argument (no names, value_name only).
struct Arg {
  std::string long_name;    // "port", without dashes; empty for a positional or a short-only option
  std::string short_name;   // "p"
  std::string value_name;   // "PORT"; empty for a flag
  std::string help;
  std::string default_value;
  bool required = false;
  bool repeats = false;     // a positional that takes every remaining word
  std::vector<std::string> values;  // the fixed set of values, when there is one
  bool profile_ids = false;         // values are the profile IDs in the store, asked at completion time
};

struct Node {
  std::string name;
  std::string help;
  std::vector<Arg> options;  // -h/--help included; -V/--version at the top
  std::vector<Arg> positionals;
  std::vector<Node> subcommands;
  bool needs_subcommand = false;
};

// The visible grammar (hidden words and options left out), with the value sets attached.
Node command_tree();

// Value sets the parser does not check itself but the features accept: (command path, argument
// id, values). The argument id is the long option name, or the lower-case value name of a
// positional. Empty values: the profile IDs.
struct ValueSet {
  std::string_view path;
  std::string_view arg;
  std::vector<std::string_view> values;
};
const std::vector<ValueSet>& value_sets();

std::string bash_script(const Node& root);
std::string zsh_script(const Node& root);
std::string fish_script(const Node& root);
std::string manual_page(const Node& root);
// The date on the manual page: SOURCE_DATE_EPOCH's (a decimal count of seconds, as reproducible
// builds set it) when given and valid, else the release date; YYYY-MM-DD.
std::string manual_page_date(const char* source_date_epoch);

enum class Shell { Bash, Zsh, Fish };
int run_completions(Shell shell);
int run_profile_ids();
int run_manpage();

// Helpers shared by the generators.
std::string path_of(const std::vector<const Node*>& stack);  // "profile activate" (the program name left out)
template <class F>
void for_each_node(const Node& root, F&& f) {
  std::vector<const Node*> stack{&root};
  auto walk = [&](auto& self, const Node& n) -> void {
    f(n, stack);
    for (const Node& s : n.subcommands) {
      stack.push_back(&s);
      self(self, s);
      stack.pop_back();
    }
  };
  walk(walk, root);
}

}  // namespace kv::completions
