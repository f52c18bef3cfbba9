#pragma once
// What the program writes to standard output and standard error. Commands write colour codes
// as they like; here they are dropped on the way out unless the stream is a terminal (or
// CLICOLOR_FORCE asks for them), and a failed write keeps its own error for the final report.
#include <cstddef>
#include <string>
#include <string_view>

namespace kv::term {

// Colour on a stream: CLICOLOR_FORCE set (not "0") turns it on; NO_COLOR set (not empty) or
// CLICOLOR=0 turns it off; otherwise only on a terminal.
bool colour_wanted(const char* clicolor_force, const char* no_color, const char* clicolor, bool terminal);

// Drops SGR sequences (ESC [ parameters m) from a byte stream fed in pieces; every other byte,
// other escape sequences included, passes unchanged.
class ColourFilter {
 public:
  std::string feed(std::string_view bytes);

 private:
  std::string held_;  // the start of a sequence that may still turn out to be colour
};

// TERM=dumb: a terminal that prints what it is sent and moves no cursor (an editor's shell
// buffer, a serial console). It gets no colour unless forced, and no screen redraws.
bool dumb_terminal(const char* term);

// Called once, first thing: puts the filter on stdout and stderr where colour is not wanted.
void init_output();
bool stdout_is_terminal();
// Screens may be cleared and redrawn: not on a dumb terminal (a pipe may end in a pager that can).
bool screen_redraws();
// The error of the first write to standard output that failed (0 when none did).
int stdout_write_error();

// Writes a command's output to standard output; the command's exit status (0).
int print(const std::string& out);
// Data that must reach standard output byte for byte (CSV of names that may hold escape codes).
void write_exact(std::string_view bytes);

}  // namespace kv::term
