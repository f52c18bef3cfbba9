// The processes a developer sees every day on either system: shells, terminals and multiplexers,
// editors and language servers, compilers and build tools, runtimes, version control, agents,
// browsers' helpers and container tools. Same row format as the main catalogue.
#include "knowledge/catalogue.hpp"

namespace kv::knowledge {
namespace {

// The high_usage_cause of the bash, zsh and fish rows. It is a fragment with no closing full stop,
// as is every cause in the table, while descriptions and quit consequences are whole sentences
// that end with one. An edit here shows in all three rows, so wording that fits only one shell
// belongs in that shell's row.
constexpr std::string_view kShellWhy = "A script or command running in it, a slow prompt (version-control status, plugins), or a loop";
// Goes with "caution" in the same three shell rows. tmux and screen carry their own sentence,
// because quitting them closes the sessions they hold for other programs, not just one terminal's.
constexpr std::string_view kShellQuit = "The terminal session ends, and the programs started from it get a hang-up signal.";
// Shared by the rows whose program answers an editor: clangd, pyright, tsserver and jdtls. It
// names no language, so it holds for each of them.
constexpr std::string_view kServerWhy = "Indexing a large project after opening it or switching branches, or a file watcher on a big folder";
// Explains the "safe" of those four language-server rows: what is lost is editor help, and only
// until the server is started again. A program that holds unsaved work needs a sentence of its
// own, as the vim, nvim and emacs rows have.
constexpr std::string_view kServerQuit = "Completion, errors and navigation stop until the editor starts it again.";
// For programs that live only as long as one build: the compilers (cc1plus, cc1, clang, clang++,
// javac) and the runners make and ninja. GradleDaemon and bazel stay up between builds, so their
// rows speak of a slower next start instead of a failed build.
constexpr std::string_view kBuildQuit = "The build it is part of fails; run it again to finish.";

}  // namespace

// Hands out a view of one constant table, so a call builds and copies nothing, and each call gives
// the same rows in the same order. The texts are string literals, so a caller may keep the span, a
// row's address or any of its string_views until the program ends. Nothing is written after
// initialisation, so calls from several threads need no lock.
std::span<const CatalogueRow> developer_catalogue_rows() {
  // Static, because the returned span only points at the array: an automatic one would be gone on
  // return. Each row fills CatalogueRow by position, and all six members are string_views, so two
  // swapped texts still compile and a left-out last one becomes an empty view. In the bash row,
  // kShellWhy comes fourth and lands in high_usage_cause, "caution" in safe_to_quit, kShellQuit in
  // quit_consequence. The key tells rows apart, not the display name: two rows read "Firefox
  // content process". "Isolated Web Co" is exactly 15 bytes, the length at which Linux cuts a
  // short name, so completing the word changes the key.
  static constexpr CatalogueRow rows[] = {
      {"bash", "Bash shell", "The Bash shell: runs the commands typed in a terminal and shell scripts.", kShellWhy, "caution", kShellQuit},
      {"zsh", "Z shell (zsh)", "The Z shell, the default shell of macOS: runs the commands typed in a terminal.", kShellWhy, "caution",
       kShellQuit},
      {"fish", "fish shell", "The fish shell: runs the commands typed in a terminal.", kShellWhy, "caution", kShellQuit},
      {"tmux", "tmux terminal multiplexer", "Terminal multiplexer: keeps terminal sessions, windows and panes alive on a server of its own.",
       "Programs printing very fast in a pane, or a large scroll-back history", "caution",
       "Every session it holds closes and the programs in them get a hang-up signal."},
      {"screen", "GNU Screen", "Terminal multiplexer: keeps terminal sessions alive when the terminal goes away.",
       "Programs printing very fast in a window", "caution", "Its sessions close and their programs get a hang-up signal."},
      {"vim", "Vim editor", "The Vim text editor.", "Syntax highlighting of a huge file, or plugins running in the background", "caution",
       "Unsaved changes are lost; Vim's swap file lets you recover most of them."},
      {"nvim", "Neovim editor", "The Neovim text editor, with its plugins and language-server clients.",
       "Plugins, tree-sitter parsing of a huge file, or language servers it started", "caution",
       "Unsaved changes are lost; its swap file lets you recover most of them."},
      {"emacs", "GNU Emacs", "The GNU Emacs editor (and its server, when it runs as a daemon).",
       "Packages doing background work, large buffers, or garbage collection", "caution",
       "Unsaved buffers are lost; auto-save files keep recent changes."},
      {"clangd", "clangd language server", "The C and C++ language server that editors use for completion and diagnostics.", kServerWhy, "safe",
       kServerQuit},
      {"pyright", "Pyright language server", "The Python type checker and language server (runs on Node.js).", kServerWhy, "safe", kServerQuit},
      {"tsserver", "TypeScript Server", "The TypeScript language service editors run for JavaScript and TypeScript.", kServerWhy,
       "safe", kServerQuit},
      {"jdtls", "Java Language Server", "Eclipse's Java language server (runs as java), used by editors for Java projects.",
       kServerWhy, "safe", kServerQuit},
      {"cc1plus", "GCC C++ compiler", "The C++ compiler proper that g++ runs for each source file.",
       "A build compiling many files at once; template-heavy code", "safe", kBuildQuit},
      {"cc1", "GCC C compiler", "The C compiler proper that gcc runs for each source file.", "A build compiling many files at once",
       "safe", kBuildQuit},
      {"clang", "Clang compiler", "The Clang C, C++ and Objective-C compiler.", "A build compiling many files at once", "safe", kBuildQuit},
      {"clang++", "Clang C++ compiler", "The Clang C++ compiler.", "A build compiling many files at once", "safe", kBuildQuit},
      {"javac", "Java compiler", "Compiles Java source files to class files.", "Compiling a large project", "safe", kBuildQuit},
      {"GradleDaemon", "Gradle Daemon", "Gradle's build daemon (runs as java), kept alive between builds to start them faster.",
       "A build running, or memory held by an idle daemon after one", "safe",
       "The next build starts a new daemon and takes longer to begin."},
      {"make", "GNU make", "Runs the build steps of a Makefile, starting compilers and tools.", "The build steps it starts", "safe",
       kBuildQuit},
      {"ninja", "Ninja build", "A fast build runner, used by CMake, Meson and others.", "The build steps it starts, many at once", "safe",
       kBuildQuit},
      {"bazel", "Bazel build server", "Bazel's build server, kept alive between builds.", "Analysing or building a large workspace", "safe",
       "The next build starts a new server and takes longer."},
      {"python", "Python interpreter", "The Python interpreter running a script, a tool or a server.", "The script it runs", "caution",
       "The script it runs stops."},
      {"git", "Git version control", "Git version control: a command working on a repository.",
       "Status or diff over a large repository, a clone, fetch or garbage collection", "caution",
       "The Git command stops; an interrupted write may leave a lock file to remove."},
      {"git-lfs", "Git LFS", "Git's large-file extension, moving big files to and from their store.",
       "Downloading or uploading large files", "safe", "The transfer stops; Git LFS resumes it on the next command."},
      {"ssh-agent", "SSH Agent", "Holds your unlocked SSH keys so that ssh and Git need no passphrase each time.",
       "Rarely busy", "caution", "SSH and Git ask for key passphrases again until an agent runs."},
      {"gpg-agent", "GnuPG Agent", "Holds unlocked GnuPG keys for signing and decryption (Git commit signing among them).",
       "Many signatures in a row", "caution", "GnuPG starts it again on its next use and asks for the passphrase."},
      {"chromium", "Chromium browser", "The Chromium web browser, with a process per tab, extension and the GPU.",
       "Many open tabs, heavy web pages, video playback, or extensions", "safe",
       "All Chromium windows close; it offers to restore the tabs."},
      {"chrome_crashpad_handler", "Chrome crash reporter", "Collects crash reports for Chrome, Chromium and Electron apps.",
       "Rarely busy; writing a crash report", "safe", "Crashes are not reported until the browser starts it again."},
      {"Web Content", "Firefox content process", "A Firefox process rendering web pages of some tabs.",
       "A heavy page, video, or a script in a loop", "safe", "The tabs it renders crash and can be reloaded."},
      {"Isolated Web Co", "Firefox content process", "A Firefox process rendering the pages of one site, isolated from others.",
       "A heavy page, video, or a script in a loop", "safe", "That site's tabs crash and can be reloaded."},
      {"podman", "Podman container engine", "Podman's container engine: a command, or its API service.", "Pulling or building images, or many containers starting",
       "caution", "The command stops; running containers keep running under conmon."},
      {"conmon", "Container monitor", "Watches one container for Podman or CRI-O and keeps its logs and exit status.",
       "A container writing logs very fast", "caution", "The container's logs and exit status are lost."},
      {"containerd-shim", "containerd shim", "Keeps one container running for containerd (Docker's runtime), apart from containerd itself.",
       "The container's own work shows in its processes, not here", "caution", "Its container stops."},
      {"com.docker.backend", "Docker Desktop backend", "Docker Desktop's service that runs the Linux VM and the engine's API.",
       "Containers running in the VM, builds, or file sharing with the Mac", "caution",
       "Docker Desktop stops: containers in its VM stop with it."},
      {"kdamond", "Linux kernel thread", "Monitors memory access patterns for the kernel's data-access monitor (DAMON).",
       "Monitoring of a large address space", "dangerous",
       "It cannot be quit: kernel threads ignore signals and live as long as the kernel does."},
  };
  // The span takes its length from the array's type, so a row added or removed above changes the
  // size callers see with no count to update. Some keys are part of others ("cc1" in "cc1plus",
  // "clang" in "clangd" and "clang++", "git" in "git-lfs"), and the longer one does not always
  // come first, so a search by part of a name can meet more than one row and cannot rely on the
  // order to choose.
  return rows;
}

}  // namespace kv::knowledge
