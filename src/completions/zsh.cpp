// The zsh completion function (#compdef), one _arguments function per command.
#include <fmt/format.h>

#include "completions/completions.hpp"

namespace kv::completions {
namespace {

// Single-quoted for the shell.
std::string sq(std::string_view s) {
  // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
  // added and the string reopened: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Inside an _arguments spec, brackets end the description and colons separate fields.
std::string spec_text(std::string_view s) {
  // "Format: [text]" becomes "Format\: \[text\]". The backslash is escaped as well, or one in the
  // text would join with the character after it.
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '[' || c == ']' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

// For alerts add the name is _kestoravin_alerts_add. Definitions and calls both take their names
// from here, so they agree; sibling commands must differ in more than a hyphen against an
// underscore.
std::string function_name(const std::vector<const Node*>& stack) {
  std::string out = "_kestoravin";
  for (std::size_t i = 1; i < stack.size(); ++i)
    for (char c : "_" + stack[i]->name) out += (c == '-') ? '_' : c;
  return out;
}

// Profile IDs are tested first because such an argument has no fixed values either. A single space
// tells _arguments that a value is due but cannot be completed; fixed values become a list such as
// (text json csv).
std::string action(const Arg& a) {
  if (a.profile_ids) return "_kestoravin_profile_ids";
  if (a.values.empty()) return " ";
  std::string out = "(";
  for (std::size_t i = 0; i < a.values.size(); ++i) out += (i ? " " : "") + spec_text(a.values[i]);
  return out + ")";
}

std::string option_spec(const Arg& a) {
  const bool takes = !a.value_name.empty();
  const std::string desc = "[" + spec_text(a.help) + "]" + (takes ? ":" + spec_text(a.value_name) + ":" + action(a) : "");
  // After help or version nothing else makes sense, so the exclusion list below rules out all
  // other options and arguments.
  const bool ends = a.long_name == "help" || a.long_name == "version";
  std::string names;
  // The braces stay outside the quotes so that the shell expands them: '(-f
  // --format)'{-f+,--format=}'[...]' becomes two specs with the same exclusions and description.
  // "+" and "=" let the value follow in the same word or the next.
  if (!a.short_name.empty() && !a.long_name.empty())
    names = fmt::format("{{-{}{},--{}{}}}", a.short_name, takes ? "+" : "", a.long_name, takes ? "=" : "");
  else if (!a.long_name.empty())
    names = "--" + a.long_name + (takes ? "=" : "");
  else
    names = "-" + a.short_name + (takes ? "+" : "");
  std::string exclusions;
  if (ends)
    exclusions = "'(- *)'";
  else if (!a.short_name.empty() && !a.long_name.empty())
    exclusions = sq("(-" + a.short_name + " --" + a.long_name + ")");
  return exclusions + names + sq(desc);
}

std::string positional_spec(const Arg& p) {
  const std::string message = spec_text(p.value_name + (p.help.empty() ? "" : " - " + p.help));
  // "*:" covers all remaining words, while a lone ":" describes just the next one.
  return sq((p.repeats ? "*:" : ":") + message + ":" + action(p));
}

std::string node_function(const Node& n, const std::vector<const Node*>& stack) {
  const std::string name = function_name(stack);
  std::string specs;
  for (const Arg& a : n.options) specs += " \\\n    " + option_spec(a);
  // Leaf commands complete their own positionals. A command with sub-commands takes the other
  // branch, where the first word picks the function that completes the rest.
  if (n.subcommands.empty()) {
    for (const Arg& p : n.positionals) specs += " \\\n    " + positional_spec(p);
    return fmt::format("{}() {{\n  _arguments -s{}\n}}\n\n", name, specs);
  }
  std::string commands, dispatch;
  for (const Node& s : n.subcommands) {
    // _describe splits at the first unescaped colon, so the name is escaped and the help may hold
    // colons as it is.
    commands += "\n    " + sq(spec_text(s.name) + ":" + s.help);
    // A copy for each sub-command, so siblings do not pile up on one stack.
    auto child = stack;
    child.push_back(&s);
    dispatch += fmt::format("        {}) {} ;;\n", sq(s.name), function_name(child));
  }
  const std::string title = stack.size() == 1 ? "kestoravin command" : path_of(stack) + " command";
  // Doubled braces come out as single shell braces. "*::" narrows words to what follows this
  // command, so $words[1] is the sub-command to dispatch on; -C makes _arguments change
  // curcontext, which is why it is local.
  return fmt::format(R"({0}() {{
  local curcontext="$curcontext" state state_descr line
  local -a commands
  _arguments -s -C{1} \
    '1: :->command' \
    '*:: :->argument'
  case $state in
    command)
      commands=({2}
      )
      _describe -t commands {3} commands ;;
    argument)
      curcontext="${{curcontext%:*:*}}:{4}-$words[1]:"
      case $words[1] in
{5}      esac ;;
  esac
}}

)",
                     name, specs, commands, sq(title), name.substr(1), dispatch);
}

}  // namespace

std::string zsh_script(const Node& root) {
  std::string functions;
  // Zsh looks up a function when it is called, so parents may be written before the children they
  // dispatch to.
  for_each_node(root, [&](const Node& n, const std::vector<const Node*>& stack) { functions += node_function(n, stack); });
  return "#compdef kestoravin\n"
         "# zsh completion for kestoravin\n"
         "# Generated from the program's command-line grammar by `kestoravin completions zsh`.\n\n"
         "# The profile IDs in the store, one a line.\n"
         "_kestoravin_profile_ids() {\n"
         "  local -a ids\n"
         "  ids=(${(f)\"$(_call_program profile-ids kestoravin completions profile-ids 2>/dev/null)\"})\n"
         "  _wanted profile-ids expl 'profile ID' compadd -a ids\n"
         "}\n\n" +
         functions +
         // Loaded through fpath the file is the function's body; sourced, it defines and registers it.
         "if [[ $funcstack[1] == _kestoravin ]]; then\n"
         "  _kestoravin \"$@\"\n"
         "else\n"
         "  compdef _kestoravin kestoravin\n"
         "fi\n";
}

}  // namespace kv::completions
