// The terminal monitor in a real terminal: tmux on a private socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "util/exec.hpp"
#include "util/text.hpp"

// Declared by glibc's <unistd.h> but by no macOS header.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// ctest runs this file twice at once (the macOS pass too) and the monitor lists every process:
// each pass gives its processes a stem the other's filter cannot match, and the test's own pid
// joins it, so tests that run at the same time keep out of each other's filters.
std::string own(const std::string& rest) {
  return (std::getenv("KESTORAVIN_TEST_OS") ? "kvmt" : "kvt") + std::to_string(::getpid() % 10000) + rest;
}

class Tmux : public ::testing::Test {
 protected:
  Tmux()
      : socket_("kv-top-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name()) {}
  ~Tmux() override { tmux({"kill-server"}); }  // the server on our own socket only

  void SetUp() override {
    if (!kv::exec::capture({"tmux", "-V"})) GTEST_FAIL() << "tmux is not installed (scripts/bootstrap installs it)";
  }

  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", socket_});
    auto r = kv::exec::capture(args);
    return r ? r->out : std::string();
  }
  void start(const std::string& command, int columns, int rows) {
    tmux({"new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows), "-s", "t", "sh", "-c", command});
  }
  // The visible screen only: what scrolled off is gone for the user too.
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "t"}); }
  // Waits until the screen holds `text` (or gives up after five seconds).
  bool wait_for(const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  static std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    for (auto l : kv::text::lines(s)) out.emplace_back(l);
    return out;
  }
  // The line of the rule of hyphens under the column header (lines.size() when there is none).
  static std::size_t rule_line(const std::vector<std::string>& lines) {
    std::size_t i = 0;
    while (i < lines.size() && lines[i].rfind("----------", 0) != 0) ++i;
    return i;
  }
  // Rows under the rule, up to the first blank line.
  static std::size_t process_rows(const std::string& s) {
    const auto lines = lines_of(s);
    std::size_t rows = 0;
    for (std::size_t i = rule_line(lines) + 1;
         i < lines.size() && lines[i].find_first_not_of(' ') != std::string::npos && lines[i].rfind("DONE", 0) != 0; ++i)
      ++rows;
    return rows;
  }
  // Heading lines above the table: the summary, load, any per-core meters, the status line, the
  // column header and the rule.
  static std::size_t heading_lines(const std::string& s) { return rule_line(lines_of(s)) + 1; }
  void keys(const std::string& k) { tmux({"send-keys", "-t", "t", "-l", k}); }
  void key(const std::string& k) { tmux({"send-keys", "-t", "t", k}); }
  static std::string monitor(const std::string& then = "") {
    return std::string(KV_BINARY) + " top; printf 'DONE %s' $?; " + then + "sleep 30";
  }

  std::string socket_;
};

// A copy of a system program under a name of our own.
std::filesystem::path named_copy(const std::filesystem::path& dir, const std::string& name, const char* program) {
  std::filesystem::create_directories(dir);
  const auto exe = dir / name;
  std::filesystem::copy_file(program, exe, std::filesystem::copy_options::overwrite_existing);
  return exe;
}

// A child of this test under a name of our own (`yes` by default: busy), ended in the end.
class BusyProcess {
 public:
  explicit BusyProcess(const std::string& name, const char* program = "/usr/bin/yes", const char* arg = nullptr) {
    dir_ = std::filesystem::temp_directory_path() / ("kv-top-" + std::to_string(::getpid()) + "-" + std::to_string(++count_));
    std::string path = named_copy(dir_, name, program).string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::string a = arg ? arg : "";
    char* argv[] = {path.data(), arg ? a.data() : nullptr, nullptr};
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~BusyProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);  // our own child
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  pid_t pid() const { return pid_; }
  // Waits up to five seconds for the child to end; its wait status, or none if it still runs.
  std::optional<int> wait_end() {
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

 private:
  static inline int count_ = 0;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace

TEST_F(Tmux, QuitsOnQAndLeavesTheWholeLastFrame) {
  start(monitor(), 60, 20);
  ASSERT_TRUE(wait_for("Kestoravin — CPU:")) << screen();
  const std::string first = screen();
  // 20 rows: the heading lines, the table, and the cursor's row.
  EXPECT_GE(heading_lines(first), 5u) << first;
  EXPECT_EQ(process_rows(first) + heading_lines(first), 19u) << first;
  // 60 columns keep a name column of 22 beside PID, CPU, MEM and DISK (Status and NET give way).
  EXPECT_EQ(lines_of(first)[heading_lines(first) - 2], "Name" + std::string(18, ' ') + "     PID   CPU%*        MEM       DISK")
      << first;  // tmux drops trailing blanks
  EXPECT_EQ(lines_of(first)[1].rfind("Load: ", 0), 0u) << first;

  tmux({"send-keys", "-t", "t", "x"});  // any other key redraws at once
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(wait_for("Kestoravin — CPU:"));

  tmux({"send-keys", "-t", "t", "q"});
  ASSERT_TRUE(wait_for("DONE 0")) << screen();
  const auto last = lines_of(screen());
  ASSERT_GE(last.size(), 20u);
  EXPECT_EQ(last[0].rfind("Kestoravin — CPU:", 0), 0u) << screen();  // the summary is still on screen
  EXPECT_EQ(last[19], "DONE 0") << screen();                         // the prompt on the free row below
}

TEST_F(Tmux, NarrowWindowsCutLinesInsteadOfWrapping) {
  BusyProcess busy("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x97\xE3\x83\xAD\xE3\x82\xBB\xE3\x82\xB9");  // 日本語のプロセス
  ASSERT_GT(busy.pid(), 0);
  start(monitor(), 60, 20);
  ASSERT_TRUE(wait_for("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E")) << screen();
  const auto lines = lines_of(screen());
  const std::size_t rule = rule_line(lines);
  ASSERT_LT(rule, lines.size());
  ASSERT_GE(rule, 4u);
  EXPECT_EQ(lines[0].rfind("Kestoravin — CPU:", 0), 0u);
  const std::string& header = lines[rule - 1];
  EXPECT_EQ(header.rfind("Name", 0), 0u);
  EXPECT_EQ(lines[rule], std::string(60, '-'));
  const std::string pid = std::to_string(busy.pid());
  bool found = false;
  for (const auto& l : lines) {
    EXPECT_LE(kv::text::display_width(l), 60u) << l;
    const auto at = l.find(" " + pid + " ");
    if (l.rfind("\xE6\x97\xA5", 0) != 0 || at == std::string::npos) continue;
    found = true;
    // The PID ends under the header's "PID", although the name takes two columns a character.
    EXPECT_EQ(kv::text::display_width(l.substr(0, at + 1 + pid.size())), header.find("PID") + 3) << l;
  }
  EXPECT_TRUE(found) << screen();

  tmux({"resize-window", "-t", "t", "-x", "40", "-y", "20"});
  ASSERT_TRUE(wait_for("window too small")) << screen();
  tmux({"send-keys", "-t", "t", "q"});
  ASSERT_TRUE(wait_for("DONE 0")) << screen();
}

TEST_F(Tmux, ARedrawFollowsAResizeAtOnce) {
  start(monitor(), 60, 30);
  ASSERT_TRUE(wait_for("Kestoravin — CPU:")) << screen();
  const std::size_t heading = heading_lines(screen());
  ASSERT_EQ(process_rows(screen()), 29u - heading) << screen();
  // Just after a frame, so that the next 2-second tick is far away.
  tmux({"send-keys", "-t", "t", "x"});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  tmux({"resize-window", "-t", "t", "-x", "60", "-y", "45"});
  const auto resized = Clock::now();
  std::string s;
  while (process_rows(s = screen()) != 44u - heading && Clock::now() - resized < std::chrono::seconds(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - resized);
  EXPECT_EQ(process_rows(s), 44u - heading) << s;
  EXPECT_LT(took.count(), 200) << "redrawn " << took.count() << " ms after the resize";
  tmux({"send-keys", "-t", "t", "q"});
  ASSERT_TRUE(wait_for("DONE 0")) << screen();
}

TEST_F(Tmux, CtrlCQuitsCleanlyInRawMode) {
  start(monitor("echo; stty -a | grep -o ' icanon\\| -icanon' ; "), 80, 24);
  ASSERT_TRUE(wait_for("Kestoravin — CPU:"));
  tmux({"send-keys", "-t", "t", "C-c"});
  ASSERT_TRUE(wait_for("DONE 0")) << screen();  // read as a key, not delivered as a signal
  EXPECT_TRUE(wait_for(" icanon")) << screen();  // and the terminal is back in line mode
}

TEST_F(Tmux, ATerminatingSignalRestoresTheTerminal) {
  start(monitor("echo; stty -a | grep -o ' icanon\\| -icanon' ; "), 80, 24);
  ASSERT_TRUE(wait_for("Kestoravin — CPU:"));
  // The monitor is the child of the pane's shell, which this test started.
  const std::string shell = tmux({"list-panes", "-t", "t", "-F", "#{pane_pid}"});
  const std::string ppid = shell.substr(0, shell.find('\n'));
  auto children = kv::exec::capture({"pgrep", "-P", ppid});
  ASSERT_TRUE(children && !children->out.empty());
  const pid_t monitor_pid = std::stoi(children->out);
  ASSERT_EQ(kill(monitor_pid, SIGTERM), 0);
  ASSERT_TRUE(wait_for("DONE 143")) << screen();
  EXPECT_TRUE(wait_for(" icanon")) << screen();
}

TEST_F(Tmux, SortKeysAndTheNameFilter) {
  BusyProcess busy(own("busy"));
  BusyProcess quiet(own("quiet"), "/bin/sleep", "60");
  ASSERT_GT(busy.pid(), 0);
  ASSERT_GT(quiet.pid(), 0);
  start(monitor(), 100, 30);
  ASSERT_TRUE(wait_for("Sort: CPU")) << screen();

  keys("m");
  ASSERT_TRUE(wait_for("Sort: memory")) << screen();
  auto lines = lines_of(screen());
  EXPECT_NE(lines[rule_line(lines) - 1].find("MEM*"), std::string::npos) << screen();

  // Typed text shows while typed; Enter keeps the two processes whose names hold it.
  std::string stem = own("");  // typed in capitals: the filter ignores case
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  keys("/" + stem);
  ASSERT_TRUE(wait_for("Filter: " + stem + "_")) << screen();
  key("Enter");
  ASSERT_TRUE(wait_for("Filter: " + stem + " ")) << screen();
  std::string s;
  for (int i = 0; i < 100 && process_rows(s = screen()) != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(process_rows(s), 2u) << s;
  // By CPU again: the busy copy first.
  keys("c");
  ASSERT_TRUE(wait_for("Sort: CPU  Filter: " + stem)) << screen();
  lines = lines_of(screen());
  EXPECT_EQ(lines[rule_line(lines) + 1].rfind(own("busy") + " ", 0), 0u) << screen();
  EXPECT_EQ(lines[rule_line(lines) + 2].rfind(own("quiet") + " ", 0), 0u) << screen();

  // Esc clears the filter: every process again.
  key("Escape");
  for (int i = 0; i < 100 && process_rows(s = screen()) <= 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(process_rows(s) + heading_lines(s), 29u) << s;
  keys("q");
  ASSERT_TRUE(wait_for("DONE 0")) << screen();
}

TEST_F(Tmux, KEndsTheSelectedChildOnlyAfterYes) {
  const std::string name = own("victim");
  BusyProcess victim(name, "/bin/sleep", "60");
  ASSERT_GT(victim.pid(), 0);
  const std::string pid = std::to_string(victim.pid());
  start(monitor(), 100, 24);
  ASSERT_TRUE(wait_for("Sort: CPU")) << screen();
  keys("/" + name);
  key("Enter");
  ASSERT_TRUE(wait_for("Filter: " + name + " ")) << screen();

  keys("k");
  ASSERT_TRUE(wait_for("End pid " + pid + " (" + name + ") with SIGTERM?")) << screen();
  keys("x");  // anything but y keeps it
  ASSERT_TRUE(wait_for("Not ended: pid " + pid)) << screen();
  int status = 0;
  EXPECT_EQ(waitpid(victim.pid(), &status, WNOHANG), 0);

  keys("k");
  ASSERT_TRUE(wait_for("End pid " + pid)) << screen();
  keys("y");
  ASSERT_TRUE(wait_for("Sent SIGTERM to pid " + pid + " (" + name + ")")) << screen();
  const auto ended = victim.wait_end();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGTERM) << *ended;
  keys("q");
  ASSERT_TRUE(wait_for("DONE 0")) << screen();
}

TEST_F(Tmux, KRefusesTheShellThatStartedTheMonitor) {
  // The pane runs the monitor under a copy of sh with a name of its own, so the filter finds it.
  const auto dir = std::filesystem::temp_directory_path() / ("kv-top-sh-" + std::to_string(::getpid()));
  const std::string name = own("parent");
  const auto shell = named_copy(dir, name, "/bin/sh");
  tmux({"new-session", "-d", "-x", "100", "-y", "24", "-s", "t", shell.string(), "-c", monitor()});
  ASSERT_TRUE(wait_for("Sort: CPU")) << screen();
  keys("/" + name);
  key("Enter");
  ASSERT_TRUE(wait_for("Filter: " + name + " ")) << screen();
  // The filter also finds the tmux server, whose command line names the shell: stand on the shell.
  std::string rows;
  for (int i = 0; i < 100 && process_rows(rows = screen()) < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto lines = lines_of(rows);
  if (lines.size() > rule_line(lines) + 1 && lines[rule_line(lines) + 1].rfind(name + " ", 0) != 0) key("Down");
  keys("k");
  ASSERT_TRUE(wait_for("(" + name + ") started this monitor")) << screen();
  EXPECT_EQ(screen().find("with SIGTERM?"), std::string::npos) << screen();
  // The shell is alive and prints the monitor's exit status.
  keys("q");
  EXPECT_TRUE(wait_for("DONE 0")) << screen();
  tmux({"kill-server"});
  std::filesystem::remove_all(dir);
}

TEST_F(Tmux, CommandLinesShowRedactedAndTheFilterFindsThem) {
  // `yes` repeats its arguments: a busy process whose command line holds a secret.
  BusyProcess secret(own("cmdline"), "/usr/bin/yes", "GITHUB_TOKEN=abc");
  ASSERT_GT(secret.pid(), 0);
  start(monitor(), 160, 20);
  ASSERT_TRUE(wait_for("Sort: CPU")) << screen();
  // Found by what only its command line holds, and shown after the columns with the secret masked.
  keys("/" + own("cmdline") + " github_token");
  key("Enter");
  ASSERT_TRUE(wait_for(own("cmdline") + " GITHUB_TOKEN=***")) << screen();
  std::string s = screen();
  EXPECT_EQ(s.find("TOKEN=abc"), std::string::npos) << s;
  EXPECT_NE(s.find(" Command"), std::string::npos) << s;
  EXPECT_NE(s.find("u user  a command  t tree"), std::string::npos) << s;
  // 'a': names only.
  keys("a");
  for (int i = 0; i < 100 && (s = screen()).find("TOKEN=***") != std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(s.find("TOKEN=***"), std::string::npos) << s;
  keys("q");
  ASSERT_TRUE(wait_for("DONE 0")) << screen();
}
