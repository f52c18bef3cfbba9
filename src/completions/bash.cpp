// The bash completion script. It needs nothing but bash itself (3.2 and later, no
// bash-completion helpers) and never evaluates a value it offers.
#include <fmt/format.h>

#include "completions/completions.hpp"

namespace kv::completions {
namespace {

// Bash allows no escape inside single quotes, so a quote closes the string, adds an escaped quote
// and opens it again: it's becomes 'it'\''s'. Everything else stays literal.
std::string sq(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Gives the words as typed, short form first: -p, then --port. An argument without names gives an
// empty list.
std::vector<std::string> option_words(const Arg& a) {
  std::vector<std::string> out;
  if (!a.short_name.empty()) out.push_back("-" + a.short_name);
  if (!a.long_name.empty()) out.push_back("--" + a.long_name);
  return out;
}

// Writes a call, not a result: the script's helper compares the words with $cur at completion
// time.
std::string reply(const std::vector<std::string>& words) {
  std::string out = "__kestoravin_reply";
  for (const auto& w : words) out += " " + sq(w);
  return out;
}

// The profile_ids flag wins over a fixed value list. The colon is bash's no-op command.
std::string values_call(const Arg& a) {
  if (a.profile_ids) return "__kestoravin_profile_ids";
  if (!a.values.empty()) return reply(a.values);
  return ":";  // free text: nothing to offer
}

// Builds case patterns such as 'profile|activate'. The bar inside the quotes is literal and
// matches the script's "$path|$w"; the unquoted bar separates alternatives. At the top the path is
// empty, giving '|profile'.
std::string alternatives(const std::string& path, const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " | ") + sq(path + "|" + w);
  return out;
}

// What to offer at one command: options after a dash, else its sub-commands or the value of the
// positional that comes next.
std::string node_arm(const Node& n, const std::string& path) {
  std::vector<std::string> opts;
  for (const Arg& a : n.options)
    for (auto& w : option_words(a)) opts.push_back(w);
  std::string out = fmt::format("        {})\n            if [[ $cur == -* ]]; then\n                {}\n", sq(path), reply(opts));
  // A command with sub-commands offers only their names here; its positionals are not consulted.
  if (!n.subcommands.empty()) {
    std::vector<std::string> subs;
    for (const Node& s : n.subcommands) subs.push_back(s.name);
    out += fmt::format("            else\n                {}\n", reply(subs));
  } else {
    out += "            else\n                case $npos in\n";
    for (std::size_t i = 0; i < n.positionals.size(); ++i) {
      const Arg& p = n.positionals[i];
      // npos picks the arm. With two positionals of which the second repeats, the arms are 0) and
      // *), so the second also serves every later word.
      const bool last_repeats = p.repeats && i + 1 == n.positionals.size();
      out += fmt::format("                    {}) {} ;;\n", last_repeats ? "*" : std::to_string(i), values_call(p));
    }
    // Past the last positional the options are offered even without a dash. A repeating last
    // positional already owns the * arm, and a second one would never be reached.
    if (n.positionals.empty() || !n.positionals.back().repeats)
      out += fmt::format("                    *) {} ;;\n", reply(opts));
    out += "                esac\n";
  }
  return out + "            fi ;;\n";
}

}  // namespace

std::string bash_script(const Node& root) {
  // One walk of the tree fills four script parts: options that take a value, command words that
  // deepen the path, the values of options, and one arm per command.
  std::string pending, descend, values, arms;
  for_each_node(root, [&](const Node& n, const std::vector<const Node*>& stack) {
    const std::string path = path_of(stack);
    for (const Arg& a : n.options) {
      // A flag must stay out of pending, or the script would swallow the word after it.
      if (a.value_name.empty()) continue;
      const std::string alts = alternatives(path, option_words(a));
      pending += (pending.empty() ? "" : " | ") + alts;
      // A free-text option is in pending but gets no arm here: its value is skipped over, and
      // nothing is offered for it.
      if (a.profile_ids || !a.values.empty()) values += fmt::format("            {}) {} ;;\n", alts, values_call(a));
    }
    std::vector<std::string> subs;
    for (const Node& s : n.subcommands) subs.push_back(s.name);
    if (!subs.empty()) descend += (descend.empty() ? "" : " | ") + alternatives(path, subs);
    arms += node_arm(n, path);
  });

  // The literal is a format string, so bash's own braces are doubled: ${{path:+$path }} comes out
  // as ${path:+$path }. The four single pairs are filled in argument order. values and arms end in
  // a newline, which puts each esac on its own line.
  return fmt::format(R"(# bash completion for kestoravin
# Generated from the program's command-line grammar by `kestoravin completions bash`.

# Adds the words that start with the word being completed ($cur of the caller).
__kestoravin_reply() {{
    local w
    for w in "$@"; do
        [[ $w == "$cur"* ]] && COMPREPLY+=("$w")
    done
}}

# The profile IDs in the store, one a line; read as data, never evaluated.
__kestoravin_profile_ids() {{
    local id
    while IFS= read -r id; do
        [[ -n $id && $id == "$cur"* ]] && COMPREPLY+=("$id")
    done < <(kestoravin completions profile-ids 2>/dev/null)
}}

_kestoravin() {{
    local cur=${{COMP_WORDS[COMP_CWORD]}} path= pending= npos=0 i w
    COMPREPLY=()
    # Follow the words before the cursor: command words deepen the path, an option that takes a
    # value swallows the next word, anything else is a positional argument.
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${{COMP_WORDS[i]}}
        [[ $w == "=" ]] && continue
        if [[ -n $pending ]]; then
            pending=
            continue
        fi
        case "$path|$w" in
            {}) pending=$w; continue ;;
        esac
        [[ $w == -* ]] && continue
        case "$path|$w" in
            {}) path=${{path:+$path }}$w; npos=0 ;;
            *) npos=$((npos + 1)) ;;
        esac
    done
    # "--option=" splits at the "=" when it is a word break.
    [[ $cur == "=" ]] && cur=
    if [[ -n $pending ]]; then
        case "$path|$pending" in
{}        esac
        return 0
    fi
    case "$path" in
{}    esac
    return 0
}}

complete -F _kestoravin kestoravin
)",
                     pending, descend, values, arms);
}

}  // namespace kv::completions
