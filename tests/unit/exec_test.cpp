#include "util/exec.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <set>

#include "util/text.hpp"

using namespace kv;

TEST(Exec, CapturesBothStreamsAndTheExitStatus) {
  auto r = exec::capture({"sh", "-c", "printf 'out\\n'; printf 'err' >&2; exit 3"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err");
  EXPECT_TRUE(r->exit.exited);
  EXPECT_EQ(r->exit.code, 3);
  EXPECT_FALSE(r->exit.success());
}

TEST(Exec, ArgumentsAreWordsNotShellText) {
  auto r = exec::capture({"printf", "%s|", "a b", "$(id)", ";rm -rf x"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b|$(id)|;rm -rf x|");
}

TEST(Exec, OutputIsDecodedWithReplacement) {
  auto r = exec::capture({"printf", "ok\\377end"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "ok\xEF\xBF\xBD" "end");
}

TEST(Exec, StandardInputIsEmpty) {
  auto r = exec::capture({"cat"});  // would hang if stdin were inherited from a terminal
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
}

TEST(Exec, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto r = exec::capture({"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 300000u);
}

TEST(Exec, MissingToolsAreErrorsAndSignalsAreNotSuccess) {
  EXPECT_FALSE(exec::capture({"kv-no-such-tool-xyz"}));
  EXPECT_FALSE(exec::capture({"/nonexistent/tool"}));
  EXPECT_FALSE(exec::capture({}));
  EXPECT_FALSE(exec::run_ok({"kv-no-such-tool-xyz"}));
  EXPECT_TRUE(exec::run_ok({"true"}));
  EXPECT_FALSE(exec::run_ok({"false"}));
  auto killed = exec::inherit({"sh", "-c", "kill -TERM $$"});  // the child ends itself
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->exited);
  EXPECT_FALSE(killed->success());
}

// The server's worker threads block every signal; a tool they start must still be stoppable, and
// must not inherit an ignored SIGPIPE either.
TEST(Exec, ChildrenStartWithDefaultSignals) {
  std::thread([] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    struct sigaction ignore {}, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    for (const char* sig : {"TERM", "PIPE"}) {
      SCOPED_TRACE(sig);
      auto plain = exec::capture({"sh", "-c", std::string("kill -") + sig + " $$; echo survived"});
      auto limited = exec::capture({"sh", "-c", std::string("kill -") + sig + " $$; echo survived"},
                                   exec::CaptureOptions{std::chrono::seconds(10)});
      for (auto* r : {&plain, &limited}) {
        ASSERT_TRUE(*r) << r->error();
        EXPECT_EQ((*r)->out, "");
        EXPECT_FALSE((*r)->exit.exited);
      }
    }
    sigaction(SIGPIPE, &old, nullptr);
  }).join();
}

TEST(Exec, ChildrenInheritNoneOfOurDescriptors) {
  // Our own descriptors (the capture's pipes, any file we opened) are close-on-exec: a child that
  // kept the write end of another capture's pipe would hold that capture open until it ended.
  int made[2];
  ASSERT_EQ(pipe(made), 0);
  // Moved up out of the way of 3, which the listing itself uses.
  const int extra[2] = {fcntl(made[0], F_DUPFD_CLOEXEC, 50), fcntl(made[1], F_DUPFD_CLOEXEC, 50)};
  close(made[0]);
  close(made[1]);
  const char* fd_dir = access("/proc/self/fd", F_OK) == 0 ? "/proc/self/fd" : "/dev/fd";
  // What a child may hold: 0-2 and whatever the test runner handed us without close-on-exec;
  // plus the one directory ls opens to list.
  std::set<int> inheritable{0, 1, 2};
  for (int fd = 0; fd < 1024; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) inheritable.insert(fd);
  }
  auto r = exec::capture({"ls", fd_dir});
  ASSERT_TRUE(r) << r.error();
  std::set<int> foreign;
  for (const auto& line : kv::text::lines(r->out))
    if (const int fd = std::stoi(std::string(line)); !inheritable.count(fd)) foreign.insert(fd);
  EXPECT_LE(foreign.size(), 1u) << r->out;
  EXPECT_FALSE(foreign.count(extra[0]) || foreign.count(extra[1])) << r->out;
  close(extra[0]);
  close(extra[1]);
}

TEST(Exec, ATimeLimitEndsTheWholeProcessGroup) {
  const char* scripts[] = {
      // A grandchild holds stdout open: ending only the shell would leave the read waiting for it.
      "sleep 30 & sleep 30",
      // Both pipes closed, the tool still running: the limit lasts until its exit is reaped.
      "exec >&- 2>&-; sleep 30",
  };
  for (const char* script : scripts) {
    const auto start = std::chrono::steady_clock::now();
    auto r = exec::capture({"sh", "-c", script}, exec::CaptureOptions{std::chrono::milliseconds(300)});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << script;
    EXPECT_EQ(r.error(), "sh did not finish within 0 s");
    EXPECT_LT(took, std::chrono::seconds(5)) << script;
  }
  auto quick = exec::capture({"echo", "hi"}, exec::CaptureOptions{std::chrono::seconds(10)});
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->out, "hi\n");
}

// A tool that writes without end is stopped at the byte limit: the reader never holds more, and
// does not wait for the tool to finish (`yes` never does).
TEST(Exec, AByteLimitStopsTheTool) {
  exec::CaptureOptions small;
  small.max_bytes = 100000;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = exec::capture({"sh", "-c", "yes 'line of output' >&2"}, small);  // stderr counts too
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sh wrote more than 97 KiB and was stopped");
  small.keep_cut = true;
  r = exec::capture({"yes"}, small);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->cut);
  EXPECT_EQ(r->out.size(), 100000u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  // The default limit leaves a tool's ordinary output whole.
  r = exec::capture({"sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' x"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->cut);
  EXPECT_EQ(r->out.size(), 3000000u);
  EXPECT_EQ(exec::overflow_error("lsof", exec::kCaptureLimit), "lsof wrote more than 4 MiB and was stopped");
}
