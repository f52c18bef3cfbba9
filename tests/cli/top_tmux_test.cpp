// The terminal monitor in a real terminal: tmux on a private socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "util/exec.hpp"
#include "util/text.hpp"

// Declared by glibc's <unistd.h> but by no macOS header.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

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
  // Rows under the rule of hyphens, up to the first blank line.
  static std::size_t process_rows(const std::string& s) {
    const auto lines = lines_of(s);
    std::size_t i = 0;
    while (i < lines.size() && lines[i].rfind("----------", 0) != 0) ++i;
    std::size_t rows = 0;
    for (++i; i < lines.size() && lines[i].find_first_not_of(' ') != std::string::npos && lines[i].rfind("DONE", 0) != 0; ++i)
      ++rows;
    return rows;
  }
  static std::string monitor(const std::string& then = "") {
    return std::string(KV_BINARY) + " top; printf 'DONE %s' $?; " + then + "sleep 30";
  }

  std::string socket_;
};

// A busy process of our own with a CJK name (a copy of `yes` under that name), ended in the end.
class BusyProcess {
 public:
  explicit BusyProcess(const std::string& name) {
    dir_ = std::filesystem::temp_directory_path() / ("kv-cjk-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const auto exe = dir_ / name;
    std::filesystem::copy_file("/usr/bin/yes", exe, std::filesystem::copy_options::overwrite_existing);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::string path = exe.string();
    char* argv[] = {path.data(), nullptr};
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

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace

TEST_F(Tmux, QuitsOnQAndLeavesTheWholeLastFrame) {
  start(monitor(), 60, 20);
  ASSERT_TRUE(wait_for("Kestoravin — CPU:")) << screen();
  const std::string first = screen();
  EXPECT_EQ(process_rows(first), 16u) << first;  // 20 rows minus the heading lines and the cursor's row
  // A name column of 22 in 60 columns; the fixed columns keep their widths.
  EXPECT_EQ(lines_of(first)[1], "Name" + std::string(18, ' ') + "     PID    CPU%        MEM Status") << first;  // tmux drops trailing blanks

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
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("Kestoravin — CPU:", 0), 0u);
  EXPECT_EQ(lines[1].rfind("Name", 0), 0u);
  EXPECT_EQ(lines[2], std::string(60, '-'));
  const std::string pid = std::to_string(busy.pid());
  bool found = false;
  for (const auto& l : lines) {
    EXPECT_LE(kv::text::display_width(l), 60u) << l;
    const auto at = l.find(" " + pid + " ");
    if (l.rfind("\xE6\x97\xA5", 0) != 0 || at == std::string::npos) continue;
    found = true;
    // The PID ends under the header's "PID", although the name takes two columns a character.
    EXPECT_EQ(kv::text::display_width(l.substr(0, at + 1 + pid.size())), lines[1].find("PID") + 3) << l;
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
  ASSERT_EQ(process_rows(screen()), 26u) << screen();
  // Just after a frame, so that the next 2-second tick is far away.
  tmux({"send-keys", "-t", "t", "x"});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  tmux({"resize-window", "-t", "t", "-x", "60", "-y", "45"});
  const auto resized = Clock::now();
  std::string s;
  while (process_rows(s = screen()) != 41u && Clock::now() - resized < std::chrono::seconds(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - resized);
  EXPECT_EQ(process_rows(s), 41u) << s;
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
