// A package that CMake needs but the macOS workflow does not install, or the Homebrew formula
// does not name, breaks every Mac build while Linux stays green: each list must follow CMake's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  EXPECT_TRUE(in.good()) << p;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const fs::path kRoot = fs::path(KV_FIXTURES) / ".." / "..";

// The names find_package() asks for in the program's own CMake files.
std::set<std::string> packages_found_by(const fs::path& cmake_file) {
  const std::string text = read(cmake_file);
  static const std::regex call(R"(find_package\(\s*([A-Za-z0-9_]+))");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1]);
  return out;
}

// Each package's Homebrew formula; empty where macOS itself provides it (curl, zlib, threads) or where a
// Mac never uses it (the benchmarks are built on Linux only).
const std::map<std::string, std::string> kHomebrewName = {
    {"nlohmann_json", "nlohmann-json"}, {"fmt", "fmt"},         {"CLI11", "cli11"}, {"Boost", "boost"},
    {"simdjson", "simdjson"}, {"Snappy", "snappy"}, {"GTest", "googletest"}, {"benchmark", ""}, {"CURL", ""},
    {"ZLIB", ""}, {"Threads", ""}};

}  // namespace

TEST(Dependencies, EveryPackageCMakeFindsIsInstalledOnMacs) {
  const std::set<std::string> program = packages_found_by(kRoot / "CMakeLists.txt");
  const std::set<std::string> tests = packages_found_by(kRoot / "tests" / "CMakeLists.txt");
  ASSERT_TRUE(program.count("fmt") && tests.count("GTest")) << "the CMake files were not read";
  const std::string workflow = read(kRoot / ".github" / "workflows" / "macos.yml");
  const std::string formula = read(kRoot / "packaging" / "homebrew" / "kestoravin.rb");
  std::smatch brew_install;
  ASSERT_TRUE(std::regex_search(workflow, brew_install, std::regex(R"(brew install ([^\n]*))")));
  const std::string installed = " " + brew_install[1].str() + " ";
  EXPECT_NE(formula.find("uses_from_macos \"curl\""), std::string::npos);
  EXPECT_NE(formula.find("uses_from_macos \"zlib\""), std::string::npos);

  for (const auto* names : {&program, &tests}) {
    for (const auto& name : *names) {
      const auto brew = kHomebrewName.find(name);
      ASSERT_NE(brew, kHomebrewName.end()) << "find_package(" << name << "): add its Homebrew formula to this table, "
                                           << "the macOS workflow and packaging/homebrew/kestoravin.rb";
      if (brew->second.empty()) continue;
      EXPECT_NE(installed.find(" " + brew->second + " "), std::string::npos) << "the macOS workflow lacks " << brew->second;
      // The formula builds the program without its tests.
      if (names == &program) {
        EXPECT_NE(formula.find("depends_on \"" + brew->second + "\""), std::string::npos)
            << "the formula lacks depends_on \"" << brew->second << "\"";
      }
    }
  }
}
