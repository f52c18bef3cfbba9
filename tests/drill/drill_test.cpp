// Crash drills: kill -9 at random moments while the program writes its stores and appends to the
// day file, then check what a later run would read. Stores must hold the old or the new record,
// never a broken one; the day file may lose only the line being written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "history/history.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace {

struct Drill {
  fs::path home = fs::temp_directory_path() / ("kv-drill-" + std::to_string(getpid()));
  Drill() {
    fs::remove_all(home);
    fs::create_directories(home);
  }
  ~Drill() { fs::remove_all(home); }

  pid_t start(const char* mode, const fs::path& out = "/dev/null") const {
    const std::string home_env = "HOME=" + home.string();
    const char* argv[] = {KV_DRIVER, mode, nullptr};
    const char* envp[] = {home_env.c_str(), "PATH=/usr/bin:/bin", "TZ=UTC", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, KV_DRIVER, &fa, nullptr, const_cast<char**>(argv), const_cast<char**>(envp)) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  // The driver's data and history folders.
  std::pair<fs::path, fs::path> where() const {
    const auto out = home / "where.txt";
    const pid_t pid = start("where", out);
    waitpid(pid, nullptr, 0);
    std::ifstream in(out);
    std::string data, history;
    std::getline(in, data);
    std::getline(in, history);
    return {data, history};
  }
  // Starts the driver, lets it run for a random 0.1-0.5 s (it needs the first ~0.1 s to start on a
  // busy machine), kills it with SIGKILL.
  void run_and_kill(const char* mode, std::mt19937& rng) const {
    const pid_t pid = start(mode);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(100000, 500000)(rng)));
    kill(pid, SIGKILL);  // our own child
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the driver ended by itself (status " << status << ")";
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int count_temporaries(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) ++n;
  return n;
}

}  // namespace

TEST(CrashDrill, StoresAreOldOrNewNeverBroken) {
  Drill d;
  const auto [data, history] = d.where();
  std::mt19937 rng(20261213);
  int kills = 0, interrupted = 0, unreadable = 0;
  for (int i = 0; i < 40; ++i) {
    d.run_and_kill("store", rng);
    ++kills;
    if (!fs::exists(data)) continue;  // killed before the first save
    // A temporary file left behind means the kill landed inside a write.
    const int temps = count_temporaries(data);
    if (temps > 0) ++interrupted;
    for (const char* name : {"meeting_mode_state.json", "alerts.json", "schedule.json"}) {
      const auto path = data / name;
      if (!fs::exists(path)) continue;
      std::ifstream in(path);
      try {
        const auto j = nlohmann::json::parse(in);
        EXPECT_TRUE(j.is_object()) << name;
      } catch (const std::exception& e) {
        ++unreadable;
        ADD_FAILURE() << name << " broken after kill " << kills << ": " << e.what();
      }
    }
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().find(".tmp-") != std::string::npos) fs::remove(e.path());
  }
  std::printf("crash drill (stores): %d kills, %d writes interrupted, %d stores unreadable\n", kills, interrupted, unreadable);
  EXPECT_EQ(unreadable, 0);
  EXPECT_GT(interrupted, 0) << "no kill landed inside a write: the drill proved nothing";
}

TEST(CrashDrill, TheDayFileLosesAtMostTheLineBeingWritten) {
  Drill d;
  const auto [data, history] = d.where();
  std::mt19937 rng(1213);
  int kills = 0, torn = 0;
  for (int i = 0; i < 25; ++i) {
    d.run_and_kill("append", rng);
    ++kills;
    // Every line but the last must read; the last one may be cut short, and then the next run's
    // first line begins on a fresh line rather than gluing onto it.
    if (!fs::exists(history)) continue;
    for (const auto& e : fs::directory_iterator(history)) {
      const std::string text = slurp(e.path());
      const auto lines = kv::text::lines(text);
      for (std::size_t k = 0; k < lines.size(); ++k) {
        const bool last = k + 1 == lines.size();
        if (kv::history::parse_point(lines[k])) continue;
        if (last && text.back() != '\n') {
          ++torn;
          continue;
        }
        // A torn line from an earlier kill, followed by a good line: allowed (it was "the line
        // being written" then); anything else is lost data.
        const bool followed_by_good = k + 1 < lines.size() && kv::history::parse_point(lines[k + 1]);
        EXPECT_TRUE(followed_by_good) << "line " << k << " of " << e.path() << ": " << lines[k];
      }
    }
  }
  std::printf("crash drill (day file): %d kills, %d lines cut by a kill\n", kills, torn);
}
