#pragma once
// The parser's own grammar, for what is generated from it (shell completions, the manual page).
#include <memory>

namespace CLI {
class App;
}

namespace kv::cli {

// A fresh, unparsed copy of the grammar parse_command_line uses.
std::shared_ptr<const CLI::App> command_line_definition();

}  // namespace kv::cli
