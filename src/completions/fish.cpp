// The fish completion script: a helper that follows the words typed so far to the command
// they name, and one `complete` line per command word, option and value set.
#include <fmt/format.h>

#include "completions/completions.hpp"

namespace kv::completions {
namespace {

// Single-quoted for fish, where a backslash escapes only a quote or itself.
std::string fish_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // A bare quote would end the string early, and a bare backslash could escape the character
    // after it. So it's becomes 'it\'s'.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Quoted twice: the inner quotes keep a path such as profile activate one argument of
// __kestoravin_at, the outer ones make the whole test one argument of -n.
std::string condition(const std::string& path) { return fish_quote("__kestoravin_at " + fish_quote(path)); }

std::string values_args(const Arg& a) {
  // The single quotes delay the command until completion time, so the IDs are current rather than
  // those at load time.
  if (a.profile_ids) return " -a '(kestoravin completions profile-ids 2>/dev/null)'";
  if (a.values.empty()) return "";
  std::string words;
  // fish splits the -a list at spaces, so each value has to be a single word.
  for (const auto& v : a.values) words += (words.empty() ? "" : " ") + v;
  return " -a " + fish_quote(words);
}

std::string complete_option(const std::string& path, const Arg& a) {
  std::string out = "complete -c kestoravin -n " + condition(path);
  if (!a.short_name.empty()) out += " -s " + a.short_name;
  if (!a.long_name.empty()) out += " -l " + a.long_name;
  // With -x the option requires a value and file names are not offered, even if values_args adds
  // nothing.
  if (!a.value_name.empty()) out += " -x" + values_args(a);
  if (!a.help.empty()) out += " -d " + fish_quote(a.help);
  return out + "\n";
}

}  // namespace

std::string fish_script(const Node& root) {
  std::string pending, descend, lines;
  for_each_node(root, [&](const Node& n, const std::vector<const Node*>& stack) {
    const std::string path = path_of(stack);
    for (const Arg& a : n.options) {
      lines += complete_option(path, a);
      // A flag gets its complete line but stays out of pending, because the word after it is not
      // its value.
      if (a.value_name.empty()) continue;
      // Each pattern starts with a space, since fish's case takes a space-separated list directly
      // after the keyword. 'profile|--port' matches the helper's "$path|$w".
      if (!a.short_name.empty()) pending += " " + fish_quote(path + "|-" + a.short_name);
      if (!a.long_name.empty()) pending += " " + fish_quote(path + "|--" + a.long_name);
    }
    for (const Node& s : n.subcommands) {
      // The same word is used twice: here it lets the helper deepen the path, and in the next line
      // it is offered as a candidate.
      descend += " " + fish_quote(path + "|" + s.name);
      lines += fmt::format("complete -c kestoravin -n {} -a {}{}\n", condition(path), fish_quote(s.name), s.help.empty() ? "" : " -d " + fish_quote(s.help));
    }
    for (const Arg& p : n.positionals) {
      const std::string values = values_args(p);
      // A free-text positional has no values and gets no line.
      if (!values.empty()) lines += "complete -c kestoravin -n " + condition(path) + values + " -d " + fish_quote(p.value_name) + "\n";
    }
  });

  // The three brace pairs are filled in argument order. A brace that belongs to the fish text
  // itself would have to be doubled.
  return fmt::format(R"(# fish completion for kestoravin
# Generated from the program's command-line grammar by `kestoravin completions fish`.

# The command words typed so far ("profile activate"); an option that takes a value swallows
# the word after it.
function __kestoravin_path
    set -l words (commandline -opc)
    set -e words[1]
    set -l path ''
    set -l pending 0
    for w in $words
        if test $pending = 1
            set pending 0
            continue
        end
        switch "$path|$w"
            case{}
                set pending 1
                continue
        end
        switch "$path|$w"
            case{}
                set path (string trim -- "$path $w")
        end
    end
    echo $path
end

function __kestoravin_at --argument-names want
    set -l path (__kestoravin_path)
    test "$path" = "$want"
end

complete -c kestoravin -f
{})",
                     pending, descend, lines);
}

}  // namespace kv::completions
