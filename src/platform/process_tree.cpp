// The parts of process_tree.hpp that follow from which system's paths the program takes.
#include "platform/os.hpp"
#include "platform/process_tree.hpp"

namespace kv::platform {

// Both lists are function statics, so the returned reference stays valid after the call. Entries
// are lower case, so a process name such as "Xorg" has to be lowered before it is compared.
const std::vector<std::string_view>& session_program_names() {
  static const std::vector<std::string_view> mac = {"launchd", "loginwindow", "windowserver", "kernel_task", "sshd",
                                                    "login"};
  static const std::vector<std::string_view> linux_names = {
      "systemd", "systemd-logind", "login", "sshd", "gdm", "gdm3", "gdm-session-worker", "gdm-wayland-session",
      "gdm-x-session", "sddm", "sddm-helper", "lightdm", "xdm", "lxdm", "greetd", "xorg", "xwayland",
      "gnome-shell", "gnome-session-binary", "kwin_wayland", "kwin_x11", "plasmashell", "ksmserver"};
  return current_os() == Os::MacOS ? mac : linux_names;
}

// By containment an entry "node" would also reach "node_exporter"; by exact match it does not.
ListMatching list_matching() { return current_os() == Os::MacOS ? ListMatching::Containment : ListMatching::Exact; }

}  // namespace kv::platform
