// `completions bash|zsh|fish`, the hidden `completions profile-ids` and `--manpage`.
#include <cstdio>
#include <string>

#include "completions/completions.hpp"
#include "profiles/profiles.hpp"
#include "util/term.hpp"

namespace kv::completions {
namespace {

using term::print;

// An ID that a completion script can take as one word of one line.
bool plain_word(const std::string& id) {
  if (id.empty()) return false;
  for (unsigned char c : id)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

}  // namespace

int run_completions(Shell shell) {
  const Node root = command_tree();
  switch (shell) {
    case Shell::Bash: return print(bash_script(root));
    case Shell::Zsh: return print(zsh_script(root));
    case Shell::Fish: break;
  }
  return print(fish_script(root));
}

int run_profile_ids() {
  std::string out;
  for (const auto& p : profiles::load_profiles().profiles)
    if (plain_word(p.id)) out += p.id + "\n";
  return print(out);
}

int run_manpage() { return print(manual_page(command_tree())); }

}  // namespace kv::completions
