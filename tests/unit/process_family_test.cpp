/*
 * Checks two lookups about processes: flattening parent links into an ordered, indented list of
 * rows, and finding the project folder that a working directory lies in. The tree test builds
 * records in memory and compares all rows as one compact string. The project test needs real
 * marker files, so it lays out a scratch home under the temp directory and removes it at the end.
 */
#include "collector/tree.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "collector/project.hpp"

using namespace kv::collector;

namespace {
ProcessInfo proc(std::uint32_t pid, std::optional<std::uint32_t> ppid, float cpu = 0) {
  ProcessInfo p;
  p.pid = pid;
  p.ppid = ppid;
  p.cpu_percent = cpu;
  p.name = "p" + std::to_string(pid);
  return p;
}
// One dot per level of depth, then the pid, then a plus if the row has children: "..5+ " is pid 5
// two levels down with a child.
std::string shape(const std::vector<TreeRow>& rows) {
  std::string out;
  for (const auto& r : rows) out += std::string(r.depth, '.') + std::to_string(r.process->pid) + (r.children ? "+" : "") + " ";
  return out;
}
}  // namespace

TEST(ProcessTree, ParentsBeforeChildrenBusiestFirstFoldsAndLoops) {
  // 1 -> {2 -> {4, 5 -> 6}, 3}; 9's parent is not listed; 7 and 8 are each other's parent.
  const std::vector<ProcessInfo> ps = {proc(6, 5), proc(4, 2, 1), proc(5, 2, 9), proc(3, 1, 50), proc(2, 1, 5),
                                       proc(1, std::nullopt), proc(9, 400), proc(7, 8), proc(8, 7, 2)};
  std::vector<const ProcessInfo*> all;
  for (const auto& p : ps) all.push_back(&p);
  // Under 1, pid 3 at 50 percent comes before 2 at 5; under 2, pid 5 at 9 comes before 4 at 1. Pid
  // 9 becomes a root, and the 7/8 loop is cut at 8, so each pid still appears once.
  EXPECT_EQ(shape(tree_rows(all)), "1+ .3 .2+ ..5+ ...6 ..4 9 8+ .7+ ");
  // Folding 2 drops the whole subtree 5, 6 and 4, but the row keeps its plus.
  EXPECT_EQ(shape(tree_rows(all, {2})), "1+ .3 .2+ 9 8+ .7+ ");
}

TEST(Project, NearestMarkedFolderBelowHomeShownUnderTilde) {
  namespace fs = std::filesystem;
  // The pid in the name keeps test processes running at the same time out of each other's folders.
  const fs::path home = fs::temp_directory_path() / ("kv-project-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "src/shop/.git");
  fs::create_directories(home / "src/shop/web/node_modules/x");
  // Nearer to node_modules/x than the .git of shop, so it wins there, while shop itself still
  // resolves to its own .git.
  std::ofstream(home / "src/shop/web/package.json") << "{}";
  fs::create_directories(home / "src/tools/rs/src");
  std::ofstream(home / "src/tools/rs/Cargo.toml") << "";
  fs::create_directories(home / "notes");
  std::ofstream(home / ".git") << "";  // a home kept in a repository claims nothing
  const std::string h = home.string();
  struct Case {
    std::string folder;
    std::optional<std::string> want;
  } cases[] = {
      {h + "/src/shop", "~/src/shop"},
      {h + "/src/shop/", "~/src/shop"},
      {h + "/src/shop/web/node_modules/x", "~/src/shop/web"},
      {h + "/src/tools/rs/src", "~/src/tools/rs"},
      {h + "/notes", std::nullopt},
      {h, std::nullopt},
      {h + "/gone/away", std::nullopt},
      {"/usr/lib", std::nullopt},
      {h + "-other/src", std::nullopt},  // beside home, not below it
  };
  for (const auto& c : cases) EXPECT_EQ(project_of(c.folder, h), c.want) << c.folder;
  EXPECT_EQ(home_relative(h + "/src/x", h + "/"), "~/src/x");
  fs::remove_all(home);
}
