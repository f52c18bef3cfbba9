// kestoravin: parse the command line, run one command, exit with its status.
#include "cli/command.hpp"

int main(int argc, char** argv) {
  const auto parsed = kv::cli::parse_command_line(argc, argv);
  if (!parsed.cli) return parsed.exit_status;
  return kv::cli::dispatch(*parsed.cli);
}
