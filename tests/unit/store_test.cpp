#include "util/store.hpp"

#include <gtest/gtest.h>

#include "platform/os.hpp"
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace kv;

namespace {

struct Settings {
  std::string name = "default";
  std::vector<int> values;
  bool operator==(const Settings&) const = default;
};
template <class J>
void to_json(J& j, const Settings& s) {
  j = J{{"name", s.name}, {"values", s.values}};
}
void from_json(const nlohmann::json& j, Settings& s) {
  j.at("name").get_to(s.name);
  j.at("values").get_to(s.values);
}

// Each test gets its own HOME.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("kv-home-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_DATA_HOME");  // the stores of these tests belong in the temporary HOME only
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST_F(StoreTest, DataDirFollowsHome) {
  const fs::path want = kv::platform::current_os() == kv::platform::Os::MacOS ? home_ / "Library/Application Support/kestoravin"
                                                                              : home_ / ".local/share/kestoravin";
  EXPECT_EQ(store::data_dir(), want);
  EXPECT_EQ(store::store_path("alerts.json"), want / "alerts.json");
  EXPECT_FALSE(fs::exists(store::data_dir()));  // never created by asking
}

TEST_F(StoreTest, SaveCreatesDirectoriesAndRoundTrips) {
  const Settings s{"mine", {1, 2}};
  ASSERT_TRUE(store::save_store("settings.json", s));
  const fs::path file = store::store_path("settings.json");
  EXPECT_EQ(slurp(file), "{\n  \"name\": \"mine\",\n  \"values\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(store::load_store<Settings>("settings.json"), s);
  // Only the store itself is left in the folder: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(store::data_dir()), fs::directory_iterator()), 1);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

TEST_F(StoreTest, MissingOrDamagedStoresLoadAsDefault) {
  EXPECT_EQ(store::load_store<Settings>("settings.json"), Settings{});
  fs::create_directories(store::data_dir());
  for (const char* bad : {"{not json", R"({"name": "x"})", R"({"name": 3, "values": []})", ""}) {
    std::ofstream(store::store_path("settings.json"), std::ios::trunc) << bad;
    EXPECT_EQ(store::load_store<Settings>("settings.json"), Settings{}) << bad;
  }
  // The damaged file is replaced by the next save.
  ASSERT_TRUE(store::save_store("settings.json", Settings{"fixed", {}}));
  EXPECT_EQ(store::load_store<Settings>("settings.json").name, "fixed");
}

TEST_F(StoreTest, WithoutAHomeTheStoreGoesUnderTheWorkingDirectory) {
  unsetenv("HOME");
  // With HOME unset the user database decides; only when it has nothing is ./kestoravin used.
  const auto dir = store::data_dir();
  EXPECT_TRUE(dir == fs::path("kestoravin") || dir.string().find("/Library/Application Support/kestoravin") != std::string::npos)
      << dir;
  setenv("HOME", "", 1);  // empty counts as unset
  EXPECT_NE(store::data_dir().string().rfind("/Library", 0), 0u);
}

TEST_F(StoreTest, AWriteCutShortKeepsTheOldStore) {
  ASSERT_TRUE(store::save_store("settings.json", Settings{"old", {1}}));
  // Make the next write fail part-way: the file-size limit stops it after 16 bytes.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit tiny = old;
  tiny.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  Settings big{"new", std::vector<int>(100, 7)};
  const auto st = store::save_store("settings.json", big);
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("Failed to write config: ", 0), 0u) << st.error();
  EXPECT_EQ(store::load_store<Settings>("settings.json"), (Settings{"old", {1}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(store::data_dir()), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, UncreatableDirectoryIsReported) {
  // A plain file where the Library folder should be.
  std::ofstream(home_ / "Library") << "x";
  const auto st = store::save_store("settings.json", Settings{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("Failed to create config dir: ", 0), 0u) << st.error();
}
