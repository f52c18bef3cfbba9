// Shell completions and the manual page against the grammar itself: every command word and
// option the parser knows must be offered by each shell and described in the manual page.
#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cli/grammar.hpp"
#include "completions/completions.hpp"
#include "support/cli_fixture.hpp"

namespace fs = std::filesystem;

namespace {

// One expectation: completing `line` (the last word is the one being completed) offers `want`.
struct Case {
  std::vector<std::string> words;
  std::string want;
};

// The grammar walked straight from the parser: sub-command words and option spellings.
void grammar_cases(const CLI::App& app, std::vector<std::string> path, std::vector<Case>& out) {
  for (const CLI::Option* o : app.get_options()) {
    // In CLI11 an empty group name hides an option from help, so hidden options are left out here.
    // Positional arguments have no spelling to complete.
    if (o->get_group().empty() || o->get_positional()) continue;
    for (const auto& l : o->get_lnames()) {
      auto w = path;
      // Half of the name is typed: "format" has six letters, so "--for" must offer "--format".
      w.push_back("--" + l.substr(0, l.size() / 2));
      out.push_back({w, "--" + l});
    }
    for (const auto& s : o->get_snames()) {
      auto w = path;
      w.push_back("-");
      out.push_back({w, "-" + s});
    }
  }
  // With a filter argument, even an empty one, CLI11 returns the subcommands that are defined.
  // Without it, it would return those met in a parse, and none has taken place.
  for (const CLI::App* s : app.get_subcommands({})) {
    if (s->get_group().empty()) continue;
    auto w = path;
    // The first two letters stand for a half-typed command, so "pr" must offer "profile". The
    // recursion below gets the full name instead.
    w.push_back(s->get_name().substr(0, 2));
    out.push_back({w, s->get_name()});
    auto deeper = path;
    deeper.push_back(s->get_name());
    grammar_cases(*s, deeper, out);
  }
}

std::vector<Case> all_grammar_cases() {
  std::vector<Case> out;
  grammar_cases(*kv::cli::command_line_definition(), {"kestoravin"}, out);
  return out;
}

// Value sets, both as a separate word and after "=".
std::vector<Case> value_cases() {
  std::vector<Case> out;
  for (const auto& v : kv::completions::value_sets()) {
    if (v.values.empty()) continue;
    std::vector<std::string> w{"kestoravin"};
    // Splits the path at spaces. For "schedule set" the first space is at 8, the next piece starts
    // at 9 and ends at the length, 12, and the following start of 13 ends the loop.
    for (std::size_t at = 0, sp; at <= v.path.size(); at = sp + 1) {
      sp = v.path.find(' ', at);
      if (sp == std::string_view::npos) sp = v.path.size();
      w.emplace_back(v.path.substr(at, sp - at));
    }
    if (v.arg == "enable" || v.arg == "webhook-type") w.push_back("hook");  // their positional first
    w.push_back("--" + std::string(v.arg));
    // An empty last word means that nothing has been typed yet, so every value of the set must be
    // offered.
    w.push_back("");
    for (auto value : v.values) out.push_back({w, std::string(value)});
  }
  return out;
}

// The quotes keep an empty word as an argument of its own, and they work as long as the word has
// no single quote in it.
std::string shell_word(const std::string& w) { return "'" + w + "'"; }

// Adds to the Cli fixture what is needed to run real shells. script() stores the generated
// completion file in the temporary home, shell() runs a command line against it, and have() lets a
// test skip a shell or tool that is not installed.
class Completions : public Cli {
 protected:
  // Runs a command line through the shell, with the built program first on PATH.
  Outcome shell(const std::string& command) {
    const fs::path out = home_.dir() / "shell.out";
    const std::string env = "HOME=" + home_.dir().string() + " PATH=" + fs::path(KV_BINARY).parent_path().string() + ":$PATH ";
    // Standard error is merged into the same file, so a test that expects empty output also fails
    // on warnings. The file is overwritten by each call.
    const int rc = std::system((env + command + " >" + out.string() + " 2>&1").c_str());
    return Outcome{WEXITSTATUS(rc), kv::test::slurp(out), ""};
  }
  std::string script(const std::string& shell_name) {
    const auto r = run({"completions", shell_name});
    // This is EXPECT and not ASSERT because a fatal assertion needs a function returning void.
    EXPECT_EQ(r.status, 0) << r.err;
    const fs::path p = home_.dir() / ("completion." + shell_name);
    std::ofstream(p) << r.out;
    return p.string();
  }
  bool have(const std::string& tool) { return shell("command -v " + tool + " >/dev/null").status == 0; }
};

TEST_F(Completions, BashOffersEveryCommandOptionAndValueOfTheGrammar) {
  const std::string path = script("bash");
  ASSERT_EQ(shell("bash -n " + path).out, "");
  // A custom profile in the store is offered next to the built-in ones.
  ASSERT_EQ(run({"profile", "create", "night-shift", "-n", "Night"}).status, 0);

  // The driver fills COMP_WORDS and COMP_CWORD as bash does on Tab and calls the function
  // directly, so no terminal is needed. Apart from the registration line, it prints only
  // mismatches.
  std::string driver = "source " + path + R"(
complete -p kestoravin
check() {  # check WANT WORD... : completing the last word offers WANT
    local want=$1; shift
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
    _kestoravin
    local w; for w in "${COMPREPLY[@]}"; do [[ $w == "$want" ]] && return; done
    echo "missing $want: $* -> ${COMPREPLY[*]}"
}
exact() {  # exact "WANT..." WORD...
    local want=$1; shift
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
    _kestoravin
    [[ "${COMPREPLY[*]}" == "$want" ]] || echo "not exactly $want: $* -> ${COMPREPLY[*]}"
}
)";
  auto cases = all_grammar_cases();
  for (auto& c : value_cases()) cases.push_back(c);
  for (const auto& c : cases) {
    driver += "check " + shell_word(c.want);
    for (const auto& w : c.words) driver += " " + shell_word(w);
    driver += "\n";
  }
  // Bash treats "=" as a word break, so `--format=j` reaches the function as three words, which
  // these cases imitate. Once `profile activate` has its name, only the help options are left to
  // offer.
  driver += R"(exact alerts kestoravin al
exact 'text json csv' kestoravin analyze --format ''
exact 'text json csv' kestoravin analyze --format =
exact 'json' kestoravin analyze --format = j
exact '1d 7d 30d' kestoravin score --history ''
exact 'text json' kestoravin score -f ''
exact 'weekdays weekends' kestoravin schedule set 02:00 -d week
exact 'night-shift' kestoravin profile activate ni
check react-node kestoravin profile export ''
exact '-h --help' kestoravin profile activate night-shift ''
exact 'bash' kestoravin completions b
exact '--no-open' kestoravin serve --no
exact 'install' kestoravin service inst
)";
  const fs::path d = home_.dir() / "driver.bash";
  std::ofstream(d) << driver;
  EXPECT_GE(cases.size(), 100u);  // the walk reached the whole grammar
  // The one line expected is the answer of `complete -p`. Anything more is a "missing" or "not
  // exactly" message from the driver.
  EXPECT_EQ(shell("bash " + d.string()).out, "complete -F _kestoravin kestoravin\n");
}

TEST_F(Completions, FishOffersEveryCommandOptionAndValueOfTheGrammar) {
  if (!have("fish")) GTEST_SKIP() << "fish is not installed";
  const std::string path = script("fish");
  ASSERT_EQ(shell("fish -n " + path).out, "");
  ASSERT_EQ(run({"profile", "create", "night-shift", "-n", "Night"}).status, 0);
  // Fish prints a candidate and its description separated by a tab, so the description is cut off
  // before comparing.
  std::string driver = "source " + path + R"(
function check  # check WANT LINE
    set -l got (complete -C "$argv[2]" | string replace -r '\t.*' '')
    contains -- $argv[1] $got; or echo "missing $argv[1]: $argv[2] -> $got"
end
)";
  auto cases = all_grammar_cases();
  for (auto& c : value_cases()) cases.push_back(c);
  cases.push_back({{"kestoravin", "profile", "activate", "ni"}, "night-shift"});
  cases.push_back({{"kestoravin", "profile", "delete", ""}, "react-node"});
  for (const auto& c : cases) {
    std::string line;
    // Fish gets the whole command line as one string. An empty last word leaves a trailing space,
    // which tells it that a new word has begun.
    for (const auto& w : c.words) line += (line.empty() ? "" : " ") + w;
    driver += "check " + shell_word(c.want) + " " + shell_word(line) + "\n";
  }
  // Words that belong to another command are not offered.
  driver += "complete -C 'kestoravin meeting-mode ' | string match -q -r '^install\\t'; and echo 'service word under meeting-mode'\n";
  const fs::path d = home_.dir() / "driver.fish";
  std::ofstream(d) << driver;
  EXPECT_EQ(shell("fish --no-config " + d.string()).out, "");
}

TEST_F(Completions, ZshScriptParsesAndRegistersItself) {
  if (!have("zsh")) GTEST_SKIP() << "zsh is not installed";
  const std::string path = script("zsh");
  EXPECT_EQ(shell("zsh -n " + path).out, "");
  // compinit has to run first, since it sets up the registration that the script uses. -f skips
  // the user's startup files and -D avoids writing a dump file.
  EXPECT_EQ(shell("zsh -f -c 'autoload -U compinit && compinit -u -D && source " + path + " && print $_comps[kestoravin]'").out,
            "_kestoravin\n");
  // Every command has its completion function.
  const std::string text = kv::test::slurp(path);
  for (const auto& c : all_grammar_cases()) {
    if (c.want.front() == '-') continue;
    std::string fn = "_kestoravin";
    // The last word is the half-typed one and is left out, with the full name added after the
    // loop. The words "kestoravin battery st" with "status" wanted give
    // _kestoravin_battery_status.
    for (std::size_t i = 1; i + 1 < c.words.size(); ++i) fn += "_" + c.words[i];
    fn += "_" + c.want;
    for (char& ch : fn)
      if (ch == '-') ch = '_';
    // The newline before the name and the "() {" after it demand a definition, so a mere call or a
    // longer name does not pass.
    EXPECT_NE(text.find("\n" + fn + "() {"), std::string::npos) << fn;
  }
}

TEST_F(Completions, ManualPageDescribesEveryCommandAndOption) {
  const auto page = run({"--manpage"});
  ASSERT_EQ(page.status, 0);
  auto roff = [](std::string s) {
    std::string out;
    for (char c : s) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
  };
  for (const auto& c : all_grammar_cases()) {
    std::string entry;
    if (c.want.front() == '-') {
      // A length of two means a short option such as -f. Both kinds are searched for in bold and
      // with the closing \fR, so "--for" would not be satisfied by "--format".
      entry = c.want.size() == 2 ? "\\fB" + roff(c.want) + "\\fR" : "\\fB\\-\\-" + roff(c.want.substr(2)) + "\\fR";
    } else {
      entry = "\\fBkestoravin";
      for (std::size_t i = 1; i + 1 < c.words.size(); ++i) entry += " " + roff(c.words[i]);
      entry += " " + roff(c.want);
    }
    EXPECT_NE(page.out.find(entry), std::string::npos) << entry;
  }
  for (const char* section : {".SH EXIT STATUS", ".SH ENVIRONMENT", ".B HOME", "NO_COLOR", ".SH FILES"})
    EXPECT_NE(page.out.find(section), std::string::npos) << section;
  // Hidden words stay out of it, and it renders without a warning.
  EXPECT_EQ(page.out.find("profile\\-ids"), std::string::npos);
  EXPECT_EQ(page.out.find("\\-\\-manpage\\fR"), std::string::npos);
  if (have("groff")) {
    const fs::path p = home_.dir() / "kestoravin.1";
    std::ofstream(p) << page.out;
    // -z suppresses the formatted page and -ww turns on all warnings, so any output at all is a
    // complaint.
    EXPECT_EQ(shell("groff -man -Tutf8 -ww -z " + p.string()).out, "");
  }
  // The stricter checker distributions use: no line over 80 bytes, every request well formed.
  if (have("mandoc")) {
    const fs::path p = home_.dir() / "kestoravin-lint.1";
    std::ofstream(p) << page.out;
    EXPECT_EQ(shell("mandoc -Tlint " + p.string() + " 2>&1").out, "");
  }
}

TEST_F(Completions, ProfileIdsAreOneAWordALineAndHiddenFromHelp) {
  ASSERT_EQ(run({"profile", "create", "night-shift", "-n", "Night"}).status, 0);
  // The hidden word still has to work when called, because it is missing from the help text only.
  // The newline after each ID in the checks below shows that it ends its line.
  const auto ids = run({"completions", "profile-ids"});
  EXPECT_EQ(ids.status, 0);
  EXPECT_NE(ids.out.find("night-shift\n"), std::string::npos) << ids.out;
  EXPECT_NE(ids.out.find("react-node\n"), std::string::npos);
  const auto help = run({"completions", "--help"});
  EXPECT_NE(help.out.find("bash"), std::string::npos);
  EXPECT_EQ(help.out.find("profile-ids"), std::string::npos);
  // A missing shell name and an unknown one are both command line errors with status 2.
  EXPECT_EQ(run({"completions"}).status, 2);
  EXPECT_EQ(run({"completions", "tcsh"}).status, 2);
}

}  // namespace
