// The manual page kestoravin(1), in the man macros, from the grammar's help texts.
#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "completions/completions.hpp"
#include "platform/os.hpp"
#include "platform/service.hpp"

namespace kv::completions {
namespace {

// Text for troff: backslashes and hyphens escaped, a leading dot or quote kept from being a request.
std::string roff(std::string_view s) {
  // The start-of-line test looks at what has been written so far, so it holds at the start of
  // every call and after each newline copied from the input. A word that ends up in the middle of
  // a line may therefore get the marker too, where it prints nothing. Only plain text may go
  // through here: font escapes such as \fB are added by the callers afterwards, since their
  // backslash would come out as \e and print.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c == '.' || c == '\'') && (out.empty() || out.back() == '\n')) out += "\\&";
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else if (s.substr(i, 3) == "—") {
      // The dash is three bytes in UTF-8. This skips two of them and the loop's own step the
      // third, so no stray byte reaches the page. Near the end of the text substr just returns
      // fewer bytes and the comparison fails.
      out += "\\(em";
      i += 2;
    } else
      out += c;
  }
  return out;
}

// Gives the tag of an option's entry: short "p", long "port" and value "PORT" become \fB\-p\fR,
// \fB\-\-port\fR \fIPORT\fR. With no short name the comma is dropped, and a flag ends after its
// names.
std::string option_term(const Arg& a) {
  std::string out;
  if (!a.short_name.empty()) out += "\\fB\\-" + roff(a.short_name) + "\\fR";
  if (!a.long_name.empty()) out += (out.empty() ? "" : ", ") + std::string("\\fB\\-\\-") + roff(a.long_name) + "\\fR";
  if (!a.value_name.empty()) out += " \\fI" + roff(a.value_name) + "\\fR";
  return out;
}

std::string arg_body(const Arg& a) {
  std::string out = roff(a.help);
  // Adds one sentence after the help. Help such as "Port to listen on" gets its full stop first,
  // giving "Port to listen on. Default: 7575."; help ending in a full stop or a closing bracket
  // gets none, and with empty help the sentence stands without a leading blank.
  auto add = [&](const std::string& more) {
    if (!out.empty() && out.back() != '.' && out.back() != ')') out += '.';
    out += (out.empty() ? "" : " ") + more;
  };
  // Only an option with a value is marked in words. A positional has no long name and shows the
  // same thing by the absence of square brackets in the synopsis.
  if (a.required && !a.value_name.empty() && !a.long_name.empty()) add("Required.");
  if (!a.value_name.empty() && !a.default_value.empty()) add("Default: " + roff(a.default_value) + ".");
  // The first value appearing in the help is taken as a sign that the help already names the set.
  // The search uses the raw help, not the escaped text in out, where a value with a hyphen would
  // no longer match.
  if (!a.values.empty() && a.help.find(a.values.front()) == std::string::npos) {
    std::string list;
    for (const auto& v : a.values) list += (list.empty() ? "" : ", ") + roff(v);
    add("One of: " + list + ".");
  }
  return out;
}

// Keeps the help option out of each command's synopsis and entry; the description says once that
// every command accepts it. The top-level options are listed without this filter.
bool is_help(const Arg& a) { return a.long_name == "help"; }

std::string synopsis(const Node& n, const std::string& path) {
  std::string out = "\\fBkestoravin " + roff(path) + "\\fR";
  bool options = false;
  // A command whose sole option is help shows no OPTIONS placeholder.
  for (const Arg& a : n.options) options = options || !is_help(a);
  if (options) out += " [\\fIOPTIONS\\fR]";
  for (const Arg& p : n.positionals) {
    // The dots belong to the value, so they land inside the brackets of an optional one: a
    // repeating ID reads [ID...] when optional and ID... when required.
    const std::string v = "\\fI" + roff(p.value_name) + "\\fR" + (p.repeats ? "..." : "");
    out += " " + (p.required ? v : "[" + v + "]");
  }
  if (!n.subcommands.empty()) out += " \\fICOMMAND\\fR";
  return out;
}

// One command: its synopsis and help, then its options and positionals indented below.
std::string command_entry(const Node& n, const std::string& path) {
  // The .TP macro takes the next input line as the tag and what follows as the indented body, so
  // the synopsis must come directly after it.
  std::string out = ".TP\n" + synopsis(n, path) + "\n" + roff(n.help.empty() ? "" : n.help) + "\n";
  std::string args;
  for (const Arg& a : n.options)
    if (!is_help(a)) args += ".TP\n" + option_term(a) + "\n" + arg_body(a) + "\n";
  for (const Arg& p : n.positionals) args += ".TP\n\\fI" + roff(p.value_name) + "\\fR\n" + arg_body(p) + "\n";
  // The .RS and .RE pair shifts the inner entries right, under their command, and must stay
  // balanced or all later text would stay indented. A command with nothing to list gets neither.
  if (!args.empty()) out += ".RS\n" + args + ".RE\n";
  return out;
}

std::string first_line(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

// Text lines of at most 80 bytes, as page checkers prefer: filled text joins lines with a space,
// so a break at a blank changes nothing in the rendered page. Requests and blanks escaped with a
// backslash stay as they are; a piece that would start like a request is kept from being one.
std::string wrap_text_lines(std::string_view page) {
  constexpr std::size_t kWidth = 80;
  std::string out;
  for (std::string_view rest = page; !rest.empty();) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Decided once for the whole input line, since a request ends at its newline and a break would
    // turn its arguments into text. A later piece of a text line that starts with a dot is still
    // wrapped as text.
    const bool request = !line.empty() && (line[0] == '.' || line[0] == '\'');
    while (!request && line.size() > kWidth) {
      // A blank at index 80 still leaves exactly 80 bytes before it, so the search starts there
      // and goes back. The inner loop passes over blanks that follow a backslash, because cutting
      // there would split the escape.
      std::size_t cut = line.rfind(' ', kWidth);
      while (cut != std::string_view::npos && cut > 0 && line[cut - 1] == '\\') cut = line.rfind(' ', cut - 1);
      // Without a usable blank the rest of the line stays long. A cut at 0 would write an empty
      // line, which troff shows as a vertical gap.
      if (cut == std::string_view::npos || cut == 0) break;
      out.append(line.substr(0, cut)) += '\n';
      line = line.substr(cut + 1);
      if (!line.empty() && (line[0] == '.' || line[0] == '\'')) out += "\\&";
    }
    out.append(line);
    if (nl != std::string_view::npos) out += '\n';
  }
  return out;
}

// The date of this release, shown in the page's footer.
constexpr const char* kReleaseDate = "2027-01-04";

}  // namespace

// The page's date: SOURCE_DATE_EPOCH's day (UTC) when a reproducible build sets it, else the
// release's own, so the same sources always give the same page.
std::string manual_page_date(const char* source_date_epoch) {
  // An unset variable arrives as null and an empty one as "", and both mean the release date.
  if (!source_date_epoch || !*source_date_epoch) return kReleaseDate;
  const std::string_view s(source_date_epoch);
  std::int64_t secs = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), secs);
  // The whole string must be one number: trailing characters leave p short of the end, overflow
  // sets ec, and a minus sign parses but is refused by the range test. So "86400" gives
  // 1970-01-02, while "86400s" gives the release date.
  if (ec != std::errc() || p != s.data() + s.size() || secs < 0) return kReleaseDate;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  char buf[16];
  // strftime returns 0 when the text does not fit, as with a year of ten digits, and buf then has
  // no defined content, so it must not be returned.
  if (!::gmtime_r(&t, &tm) || std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm) == 0) return kReleaseDate;
  return buf;
}

std::string manual_page(const Node& root) {
  // "Kestoravin — AI-powered Mac performance monitor." gives the NAME line's summary.
  std::string summary = first_line(root.help);
  // Four bytes are skipped: three for the dash and one for the blank. A first line without a dash
  // is used whole.
  if (const auto dash = summary.find("— "); dash != std::string::npos) summary = summary.substr(dash + 4);
  if (!summary.empty() && summary.back() == '.') summary.pop_back();

  std::string out = ".\\\" Generated from the command-line grammar by `kestoravin --manpage`.\n";
  out += ".TH KESTORAVIN 1 \"" + manual_page_date(std::getenv("SOURCE_DATE_EPOCH")) + "\" \"kestoravin 1.5.4\" \"User Commands\"\n";
  out += ".SH NAME\nkestoravin \\- " + roff(summary) + "\n";
  out += ".SH SYNOPSIS\n\\fBkestoravin\\fR [\\fICOMMAND\\fR] [\\fIOPTIONS\\fR] [\\fIARGUMENTS\\fR]\n.br\n"
         "\\fBkestoravin help\\fR [\\fICOMMAND\\fR...]\n";
  out += ".SH DESCRIPTION\n";
  for (std::string_view rest = root.help; !rest.empty();) {
    const auto nl = rest.find('\n');
    out += roff(rest.substr(0, nl)) + "\n";
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  out += ".PP\nWith no command, \\fBkestoravin\\fR runs \\fBserve\\fR on port 7575.\n"
         "Every command and sub-command accepts \\fB\\-h\\fR, \\fB\\-\\-help\\fR.\n";
  out += ".SH OPTIONS\n";
  for (const Arg& a : root.options) out += ".TP\n" + option_term(a) + "\n" + arg_body(a) + "\n";
  out += ".SH COMMANDS\n";
  // The stack starts with the root, so size 1 is the program itself, already covered above. Size 2
  // is a top-level command and opens a heading; deeper ones are visited right after their parent
  // and so fall under that same heading.
  for_each_node(root, [&](const Node& n, const std::vector<const Node*>& stack) {
    if (stack.size() == 1) return;
    if (stack.size() == 2) out += ".SS " + roff(n.name) + "\n";
    out += command_entry(n, path_of(stack));
  });

  // From here on the text is written by hand, not drawn from the grammar, so a change in the
  // behaviour it describes must be made here too. It bypasses roff and carries its own escapes.
  out += ".SH ALERTS\n"
         "While \\fBserve\\fR runs it evaluates the performance score once a minute and sends alerts by itself, "
         "with no command: a webhook gets one when it is enabled, the score was below its threshold at three "
         "evaluations in a row, and \\fBcooldown_minutes\\fR (30 by default) have passed since that webhook last "
         "took an alert. In \\fIalerts.json\\fR, \\fBenabled\\fR set to false stops every automatic alert "
         "(\\fBalerts test\\fR still sends); \\fBlast_alert\\fR is when the latest alert went out, in seconds "
         "since 1970, and each webhook keeps its own \\fBlast_alert\\fR, so a webhook whose send failed is tried "
         "again at the next evaluation while the others wait out their cooldown. A failed send is one line on the "
         "server's standard error, the receiver's reply cut short with control characters shown as \\fB?\\fR.\n";
  out += ".SH METRICS\n"
         "\\fBserve\\fR answers \\fBGET /metrics\\fR with the latest sample in the Prometheus text format: "
         "machine CPU, memory, swap, memory pressure (0 normal, 1 warn, 2 critical; left out when the system "
         "cannot tell), battery, uptime, the score and its parts, and the CPU and resident memory of the 20 busiest "
         "programs by name, each summed over all processes of that name, and disk and network of the 20 heaviest "
         "programs by each; per-core CPU, load average, I/O wait and steal, whole-disk and per-interface "
         "throughput, free and total space of the watched volumes, and heat (throttled, CPU speed limit, warning "
         "level, hottest sensor). A series the system does not give is left out, never reported as 0. A scrape takes no new sample of the "
         "processes; computing the score reads the disk counters and the uptime.\n";
  const bool linux_folders = platform::current_os() == platform::Os::Linux;
  // Kept unescaped, because it is also used to build the log path below; each use passes through
  // roff on its way into the page.
  const std::string data = linux_folders ? "~/.local/share/kestoravin" : "~/Library/Application Support/kestoravin";
  out += ".SH EXIT STATUS\n"
         ".TP\n.B 0\nSuccess, also for help and version output.\n"
         ".TP\n.B 1\nThe command failed; one line on standard error, after a red cross, says why.\n"
         ".TP\n.B 2\nThe command line could not be parsed: an \\fBerror:\\fR line, the usage line and a hint to use "
         "\\fB\\-\\-help\\fR on standard error.\n";
  // The .BR macro alternates bold and roman between its arguments, so the quoted commas between
  // variable names stay roman.
  out += ".SH ENVIRONMENT\n"
         ".TP\n.B HOME\nThe home folder, under which the data folder, " +
         std::string(linux_folders ? "the systemd user unit folder" : "the LaunchAgents folder") +
         " and the service file are found. When it is unset or empty, the home folder of the user database is used.\n"
         ".TP\n.B PATH\nThe outside tools the commands run (\\fBps\\fR, \\fBlsof\\fR, \\fBkill\\fR, \\fBlaunchctl\\fR, "
         "\\fBsystemctl\\fR, \\fBclaude\\fR and others) are found through it.\n"
         ".TP\n.BR NO_COLOR \", \" CLICOLOR \", \" CLICOLOR_FORCE\nColour, on standard output and standard error "
         "alike, is shown only where the stream is a terminal: piped or written to a file, the text has no colour "
         "codes. \\fBNO_COLOR\\fR set and not empty, or \\fBCLICOLOR=0\\fR, turns it off; "
         "\\fBCLICOLOR_FORCE\\fR set and not 0 turns it on everywhere.\n";
  if (linux_folders)
    out += ".TP\n.BR XDG_DATA_HOME \", \" XDG_CONFIG_HOME\nAbsolute folders in place of \\fI~/.local/share\\fR "
           "(the data folder) and \\fI~/.config\\fR (the systemd user units).\n";
  out += ".SH FILES\n";
  out += ".TP\n.I " + roff(data) + "/\nThe data folder" + std::string(linux_folders ? " (an existing ~/Library/Application Support/kestoravin that holds files stays in use)" : "") + ": settings and state in "
         "\\fIprofiles.json\\fR, \\fIalerts.json\\fR, \\fImeeting_mode.json\\fR, \\fImeeting_mode_state.json\\fR, "
         "\\fIexplanations.json\\fR, \\fIreports.json\\fR, \\fIpatterns.json\\fR and \\fIschedule.json\\fR; "
         "\\fIscheduler.log\\fR, the output of scheduled runs; \\fImeeting_mode_watch.lock\\fR, held "
         "by the watcher that thaws meeting mode at its restore time, and naming its pid.\n";
  out += ".TP\n.I " + roff(data) + "/history/YYYY\\-MM\\-DD.jsonl\nOne line of history a minute while \\fBserve\\fR "
         "runs; 30 days are kept.\n";
  // Setting .PD to 0 removes the gap between the two tags, so both unit files stand together above
  // one description; the bare .PD restores the spacing for later entries.
  if (linux_folders)
    out += ".TP\n.I ~/.config/systemd/user/kestoravin\\-optimize.timer\n.PD 0\n.TP\n"
           ".I ~/.config/systemd/user/kestoravin\\-optimize.service\n.PD\nThe systemd user timer and the service it "
           "starts, which \\fBschedule set\\fR writes and \\fBschedule disable\\fR removes.\n";
  else
    out += ".TP\n.I ~/Library/LaunchAgents/com.kestoravin.scheduler.plist\nThe launchd job that "
           "\\fBschedule set\\fR writes.\n";
  out += ".TP\n.I ~/" + roff(platform::service_file_in_home()) + "\nThe dashboard service that \\fBservice install\\fR "
         "writes and \\fBservice uninstall\\fR removes. Its output: " +
         roff(platform::service_log_hint(data + "/dashboard.log")) + ".\n";
  out += ".SH SEE ALSO\n" + roff(platform::service_manager_pages()) + "\n";
  // Wrapping comes last, over the finished page, because escapes and joined pieces change line
  // lengths and requests are recognised by how a complete line starts.
  return wrap_text_lines(out);
}

}  // namespace kv::completions
