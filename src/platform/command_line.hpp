#pragma once
// A process's command line as the program shows and keeps it: the arguments joined by spaces,
// secrets masked, control characters as '?', invalid UTF-8 as U+FFFD. The raw arguments never
// leave the reader that fetched them.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

// The most of a command line that is read and kept; longer ones are cut there.
inline constexpr std::size_t kCommandLineBytes = 4096;

// What a masked value shows as.
inline constexpr std::string_view kMasked = "***";

// The arguments of a NUL-separated argument block (/proc/<pid>/cmdline). A trailing NUL ends the
// last argument; a process that rewrote its block as one spaced string gives one argument.
std::vector<std::string_view> split_arguments(std::string_view block);

// The argument block of a KERN_PROCARGS2 answer: a native int argc, the executable path, NUL
// padding, then argc NUL-terminated arguments (the environment follows and is never looked at).
// None when the answer is too short or malformed.
std::optional<std::string> procargs2_arguments(std::string_view answer);

// Masks every secret in the arguments, in place. The rules (one table in command_line.cpp):
// values of secret-named options ("--token abc", "--password=abc", "--db-password abc"),
// secret-named assignments anywhere in an argument ("GITHUB_TOKEN=abc", "password=abc" in a
// connection string, "?token=abc" in a URL), URL passwords ("https://user:pass@host"), secret
// headers ("Authorization: Bearer abc"), and the few clients whose short options carry one
// (mysql's "-pabc", redis-cli's "-a abc", curl's "-u user:pass", sshpass's "-p abc").
void redact_arguments(std::vector<std::string>& args);

// The display form of an argument block: split, redacted, cleaned and joined. Empty when the
// block holds no argument (kernel threads, zombies).
std::string command_line_text(std::string_view block);

}  // namespace kv::platform
