// The parts of process_tree.hpp that follow from which system's paths the program takes.
#include <charconv>

#include "platform/os.hpp"
#include "platform/process_tree.hpp"
#include "util/text.hpp"

namespace kv::platform {

// Both lists are built on the first call and live until the program exits, so the returned
// reference and its views stay valid. The system is asked on each call, not stored with the lists.
const std::vector<std::string_view>& session_program_names() {
  static const std::vector<std::string_view> mac = {"launchd", "loginwindow", "windowserver", "kernel_task", "sshd",
                                                    "login"};
  // Entries are in lower case even where the program's own name is not, as with "xorg" and
  // "xwayland"; new ones should keep to that.
  static const std::vector<std::string_view> linux_names = {
      "systemd", "systemd-logind", "login", "sshd", "gdm", "gdm3", "gdm-session-worker", "gdm-wayland-session",
      "gdm-x-session", "sddm", "sddm-helper", "lightdm", "xdm", "lxdm", "greetd", "xorg", "xwayland",
      "gnome-shell", "gnome-session-binary", "kwin_wayland", "kwin_x11", "plasmashell", "ksmserver"};
  return current_os() == Os::MacOS ? mac : linux_names;
}

const std::vector<std::string_view>& updater_names() {
  static const std::vector<std::string_view> mac = {"softwareupdated", "softwareupdate", "installd", "system_installd",
                                                    "installer", "mobilesoftwareupdated"};
  // unattended-upgr: the kernel's 15-byte name of unattended-upgrade, as ps shows it.
  static const std::vector<std::string_view> linux_names = {
      "packagekitd", "apt", "apt-get", "aptitude", "dpkg", "unattended-upgrade", "unattended-upgr", "fwupd", "fwupdmgr",
      "dnf", "dnf5", "yum", "rpm", "zypper", "pacman", "snapd", "flatpak", "apk"};
  return current_os() == Os::MacOS ? mac : linux_names;
}

// Gives one entry per readable row in the order of the table, so a pid that holds several locks
// appears several times. Rows with "->" in the second column are waiters, not holders, and are
// left out.
std::vector<HeldLock> parse_proc_locks(std::string_view text) {
  std::vector<HeldLock> out;
  auto number = [](std::string_view s, int base, auto& v) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
  };
  for (auto line : text::lines(text)) {
    const auto f = text::split_whitespace(line);
    // (1) id (2) class (3) mode (4) access (5) pid (6) major:minor:inode (7) start (8) end
    if (f.size() < 8 || f[1] == "->") continue;
    HeldLock l;
    const auto dev = f[5];
    const auto c1 = dev.find(':');
    // A missing first colon carries npos over to c2, so the one test below covers both; searching
    // from npos + 1 would wrap round to the start.
    const auto c2 = c1 == std::string_view::npos ? c1 : dev.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    // Device numbers are hexadecimal and the inode decimal: "fd:00:1234" is major 253, minor 0,
    // inode 1234.
    if (!number(f[4], 10, l.pid) || !number(dev.substr(0, c1), 16, l.dev_major) ||
        !number(dev.substr(c1 + 1, c2 - c1 - 1), 16, l.dev_minor) || !number(dev.substr(c2 + 1), 10, l.inode))
      continue;  // an open file description lock shows pid -1: it names no process
    out.push_back(l);
  }
  return out;
}

// Follows the same switch as the name lists above, so names and the way they are compared change
// together.
ListMatching list_matching() { return current_os() == Os::MacOS ? ListMatching::Containment : ListMatching::Exact; }

}  // namespace kv::platform
