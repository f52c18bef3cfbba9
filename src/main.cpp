// kestoravin: parse the command line, run one command, exit with its status.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/command.hpp"
#include "util/term.hpp"

namespace {

// Output that never reached its reader (a full disk, a closed file) is a failure, whatever the
// command made of it: everything buffered is flushed here, once, and checked.
int finish_output(int status) {
  int err = 0;
  if (!std::ferror(stdout)) {
    errno = 0;
    if (std::fflush(stdout) == 0) return status;
    err = errno;
  }
  // The failed write's own error: errno has since been set by whatever the command did next.
  if (const int first = kv::term::stdout_write_error()) err = first;
  if (status == 0)
    std::fprintf(stderr, "  \x1b[31m✗\x1b[0m Failed to write to standard output: %s\n",
                 err ? std::strerror(err) : "write error");
  return status == 0 ? 1 : status;
}

}  // namespace

int main(int argc, char** argv) {
  kv::term::init_output();
  const auto parsed = kv::cli::parse_command_line(argc, argv);
  return finish_output(parsed.cli ? kv::cli::dispatch(*parsed.cli) : parsed.exit_status);
}
