// Telling processes apart: a family of our own, started with a known argument list in a
// repository of its own, as analyze shows it in every format.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/cli_fixture.hpp"
#include "support/own_process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class Identity : public Cli {
 protected:
  void SetUp() override {
    if (kv::platform::current_os() != kv::platform::Os::Linux && !std::getenv("KESTORAVIN_TEST_OS"))
      GTEST_SKIP() << "the family is read from /proc";
    repo_ = home_.dir() / "src" / "shop";
    fs::create_directories(repo_ / ".git");
    top_name_ = kv::test::pass_name("kvfamtop");
    mid_name_ = kv::test::pass_name("kvfammid");
    fs::copy_file("/bin/sh", home_.dir() / mid_name_);
    // A listener the family inherits and holds: the project's port.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // top -> mid -> sleep, and top -> sleep: three generations. The arguments after the script
    // are its $0.. : a secret and a tab among them.
    top_ = std::make_unique<kv::test::OwnProcess>(
        home_.dir(), top_name_, "/bin/sh",
        std::vector<std::string>{"-c", "\"$0\" -c 'while :; do sleep 60; done' & while :; do sleep 60; done",
                                 (home_.dir() / mid_name_).string(), "--token=abc", "tab\there"},
        repo_, true);
    close(fd);
    ASSERT_GT(top_->pid(), 0);
  }
  std::string top_command() const {
    return (home_.dir() / top_name_).string() + " -c \"$0\" -c 'while :; do sleep 60; done' & while :; do sleep 60; done " +
           (home_.dir() / mid_name_).string() + " --token=*** tab?here";
  }
  static std::string me() {
    const passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : std::to_string(getuid());
  }

  fs::path repo_;
  std::string top_name_, mid_name_;
  std::uint16_t port_ = 0;
  std::unique_ptr<kv::test::OwnProcess> top_;
};

}  // namespace

TEST_F(Identity, AnalyzeShowsCommandUserThreadsAndProjectInEveryFormat) {
  // Our process a little nicer than the test (raising one's own child's nice needs no right), so the
  // figure read is its own and not whatever the test happens to run at.
  const int nice_value = std::min(getpriority(PRIO_PROCESS, 0) + 3, 19);
  ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(top_->pid()), nice_value), 0);
  const auto json = run({"analyze", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.find("--token=abc"), std::string::npos);
  const auto snap = kv::json::Generic::parse(json.out);
  kv::json::Generic top, mid;
  for (const auto& p : snap["processes"]) {
    if (p["pid"] == top_->pid()) top = p;
    if (p["name"] == mid_name_ && p["ppid"] == top_->pid()) mid = p;
  }
  ASSERT_TRUE(top.is_object()) << "our process is not listed";
  EXPECT_EQ(top["name"], top_name_);
  EXPECT_EQ(top["command"], top_command());
  EXPECT_EQ(top["user"], me());
  EXPECT_EQ(top["threads"], 1);
  EXPECT_EQ(top["nice"], nice_value);
  EXPECT_EQ(top["project"], "~/src/shop");
  EXPECT_EQ(top["kernel_thread"], false);
  EXPECT_NEAR(top["start_time"].get<double>(), static_cast<double>(time(nullptr)), 30);
  ASSERT_TRUE(mid.is_object()) << "the middle generation is not listed";
  EXPECT_EQ(mid["command"], (home_.dir() / mid_name_).string() + " -c while :; do sleep 60; done");

  const auto csv = run({"analyze", "--format", "csv"});
  ASSERT_EQ(csv.status, 0);
  EXPECT_EQ(csv.out.find("--token=abc"), std::string::npos);
  // The command holds a quote and so is quoted, with the quote doubled.
  std::string quoted = top_command();
  for (std::size_t at = quoted.find('"'); at != std::string::npos; at = quoted.find('"', at + 2)) quoted.insert(at, "\"");
  EXPECT_NE(csv.out.find("\"" + quoted + "\"," + me() + ",1," + std::to_string(nice_value) + ","), std::string::npos) << csv.out;
  EXPECT_NE(csv.out.find(",~/src/shop\n"), std::string::npos);

  const auto tree = run({"analyze", "--tree"});
  ASSERT_EQ(tree.status, 0);
  EXPECT_EQ(tree.out.find("--token=abc"), std::string::npos);
  // Our three generations, each indented under its parent, in the name column. Rows are found by
  // pid: how deep the test itself runs in the machine's tree is not ours, and deep down the indent
  // leaves only the start of a name.
  const auto row_of = [&](std::int64_t pid) -> std::pair<std::size_t, std::string> {
    std::istringstream lines(tree.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string name, pid_word;
      if (words >> name >> pid_word && pid_word == std::to_string(pid))
        return {line.find_first_not_of(' '), line};
    }
    ADD_FAILURE() << "pid " << pid << " is not in the tree:\n" << tree.out;
    return {0, {}};
  };
  std::int64_t sleep_pid = 0;
  for (const auto& p : snap["processes"])
    if (p["name"] == "sleep" && p["ppid"] == mid["pid"]) sleep_pid = p["pid"].get<std::int64_t>();
  ASSERT_GT(sleep_pid, 0) << "the third generation is not listed";
  const auto [top_indent, top_line] = row_of(top_->pid());
  const auto [mid_indent, mid_line] = row_of(mid["pid"].get<std::int64_t>());
  const auto [sleep_indent, sleep_line] = row_of(sleep_pid);
  // Two more a level, up to twelve levels (24 columns), then no further.
  EXPECT_EQ(mid_indent, std::min<std::size_t>(top_indent + 2, 24)) << tree.out;
  EXPECT_EQ(sleep_indent, std::min<std::size_t>(mid_indent + 2, 24)) << tree.out;
  const auto shown_name = [](const std::string& line) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    return name;
  };
  EXPECT_TRUE(top_name_.starts_with(shown_name(top_line))) << top_line;
  EXPECT_TRUE(mid_name_.starts_with(shown_name(mid_line))) << mid_line;
  // Off a terminal the command is cut to 60 columns.
  EXPECT_NE(top_line.find(" " + top_command().substr(0, 60)), std::string::npos) << tree.out;

  const auto refused = run({"analyze", "--tree", "--format", "json"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("--tree lists the text report"), std::string::npos);
}

TEST_F(Identity, ProjectsListTheProjectWithItsProcessesAndPortAndPortsNameIt) {
  const auto r = run({"projects"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("--token=abc"), std::string::npos);
  const auto row = r.out.find("\n~/src/shop ");
  ASSERT_NE(row, std::string::npos) << r.out;
  const std::string line = r.out.substr(row + 1, r.out.find('\n', row + 1) - row - 1);
  // top, mid and a sleep under each: four processes, idle, and our port.
  EXPECT_NE(line.find("    4 "), std::string::npos) << line;
  EXPECT_NE(line.find(" idle "), std::string::npos) << line;
  EXPECT_NE(line.find(std::to_string(port_) + " ("), std::string::npos) << line;
  // Under it, each process by pid and command line.
  const auto next = r.out.find("\n~", row + 1);
  const std::string block = r.out.substr(row, next == std::string::npos ? std::string::npos : next - row);
  EXPECT_NE(block.find(fmt::format("\n    {:>7} {}", top_->pid(), top_command().substr(0, 40))), std::string::npos) << block;

  const auto ports = run({"ports", "--port", std::to_string(port_)});
  ASSERT_EQ(ports.status, 0);
  EXPECT_NE(ports.out.find(" · ~/src/shop"), std::string::npos) << ports.out;
}
