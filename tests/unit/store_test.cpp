/*
 * Checks how small JSON stores are saved and loaded below the data folder. A failed save returns a
 * message and leaves the old file in place, while a load that cannot use the file returns the
 * type's default value. Settings is the sample type, and StoreTest gives each test a HOME of its
 * own, set before a store path is asked for. Many tests look past the loaded value at the folder
 * itself, for leftover files, links and modes. The last test needs no files and checks which JSON
 * numbers pass as integers.
 */
#include "util/store.hpp"

#include <gtest/gtest.h>

#include "platform/os.hpp"
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace kv;

namespace {

// The name has a default of its own, so a load that fell back to Settings{} can be told from one
// that read a file.
struct Settings {
  std::string name = "default";
  std::vector<int> values;
  bool operator==(const Settings&) const = default;
};
// A template, so that it serves whichever nlohmann JSON type the store writes with.
template <class J>
void to_json(J& j, const Settings& s) {
  j = J{{"name", s.name}, {"values", s.values}};
}
void from_json(const nlohmann::json& j, Settings& s) {
  // at() throws on a missing key and get_to() on a wrong type. There is no handling here: the
  // loader has to turn the exception into the default value.
  j.at("name").get_to(s.name);
  j.at("values").get_to(s.values);
}

// Each test gets its own HOME.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, and the test's name keeps the tests of one run
    // apart.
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
  // Pins the exact file format: two blanks per level, keys in this order and no newline at the
  // end.
  EXPECT_EQ(slurp(file), "{\n  \"name\": \"mine\",\n  \"values\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(store::load_store<Settings>("settings.json"), s);
  // Only the store itself is left in the folder: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(store::data_dir()), fs::directory_iterator()), 1);
  // The umask can be read just by setting it, so it is put back at once. With a mask of 022 the
  // new store is expected to have mode 0644.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

TEST_F(StoreTest, MissingOrDamagedStoresLoadAsDefault) {
  EXPECT_EQ(store::load_store<Settings>("settings.json"), Settings{});
  fs::create_directories(store::data_dir());
  // In turn: broken syntax, a missing key, a value of the wrong type and an empty file.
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
  EXPECT_TRUE(dir == fs::path("kestoravin") || dir.string().find("/Library/Application Support/kestoravin") != std::string::npos ||
              dir.string().find("/.local/share/kestoravin") != std::string::npos)
      << dir;
  setenv("HOME", "", 1);  // empty counts as unset
  // Taken literally, an empty HOME would put the macOS path directly under the root folder, as
  // /Library/...
  EXPECT_NE(store::data_dir().string().rfind("/Library", 0), 0u);
}

TEST_F(StoreTest, AWriteCutShortKeepsTheOldStore) {
  ASSERT_TRUE(store::save_store("settings.json", Settings{"old", {1}}));
  // Make the next write fail part-way: the file-size limit stops it after 16 bytes.
  signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
  // process.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit tiny = old;
  // Lowering the soft limit alone keeps the hard one, so the old value can be restored without
  // privileges.
  tiny.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  Settings big{"new", std::vector<int>(100, 7)};
  const auto st = store::save_store("settings.json", big);
  // The limit covers the whole process, so it is lifted before the first check. A failing ASSERT
  // would otherwise leave it in force for everything written later.
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("Failed to write config: ", 0), 0u) << st.error();
  // The old content is complete, so the new text cannot have been written over it in place.
  EXPECT_EQ(store::load_store<Settings>("settings.json"), (Settings{"old", {1}}));
  // The single entry is the store, which means that the cut-off write left no partial file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(store::data_dir()), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, UncreatableDirectoryIsReported) {
  // A plain file where the data folder's first folder should be.
  std::ofstream(home_ / (kv::platform::current_os() == kv::platform::Os::MacOS ? "Library" : ".local")) << "x";
  // A plain file in the way stops the folder's creation for root too, which a permission bit would
  // not.
  const auto st = store::save_store("settings.json", Settings{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("Failed to create config dir: ", 0), 0u) << st.error();
}

TEST_F(StoreTest, SavingWritesThroughASymlinkAndKeepsTheMode) {
  const fs::path dotfiles = home_ / "dotfiles";
  fs::create_directories(dotfiles);
  fs::create_directories(store::data_dir());
  std::ofstream(dotfiles / "settings.json") << R"({"name": "linked", "values": []})";
  chmod((dotfiles / "settings.json").c_str(), 0640);
  // The target counts from the link's own folder, and the data folder lies three levels below HOME
  // on both systems, so "../../.." leads back to HOME.
  fs::create_symlink("../../../dotfiles/settings.json", store::store_path("settings.json"));  // relative link
  ASSERT_TRUE(store::save_store("settings.json", Settings{"saved", {3}}));
  // symlink_status looks at the link and not at its target. Replacing the link with a plain file
  // would still load correctly but would leave the dotfiles copy stale.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(store::store_path("settings.json"))));
  EXPECT_EQ(store::load_store<Settings>("settings.json"), (Settings{"saved", {3}}));
  EXPECT_EQ(slurp(dotfiles / "settings.json").rfind("{\n  \"name\": \"saved\"", 0), 0u);
  EXPECT_EQ(fs::status(dotfiles / "settings.json").permissions(), static_cast<fs::perms>(0640));
  EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles), fs::directory_iterator()), 1);  // no leftovers there

  // A store that holds secrets is created 0600; one the user widened stays as the user set it.
  ASSERT_TRUE(store::save_store("secret.json", Settings{}, 0600));
  EXPECT_EQ(fs::status(store::store_path("secret.json")).permissions(), static_cast<fs::perms>(0600));
  chmod(store::store_path("secret.json").c_str(), 0644);
  // The mode argument applies when the file is created. On this second save the file exists, so
  // its present 0644 is kept.
  ASSERT_TRUE(store::save_store("secret.json", Settings{"again", {}}, 0600));
  EXPECT_EQ(fs::status(store::store_path("secret.json")).permissions(), static_cast<fs::perms>(0644));

  // One the user made read-only is left as it is, for root too.
  chmod(store::store_path("secret.json").c_str(), 0444);
  // Root may open a 0444 file for writing, so the refusal cannot be left to the open alone.
  const auto refused = store::save_store("secret.json", Settings{"replaced", {}}, 0600);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to write config: Permission denied");
  EXPECT_EQ(store::load_store<Settings>("secret.json"), (Settings{"again", {}}));
}

TEST_F(StoreTest, AFifoOrDeviceOrHugeFileLoadsAsDefaultAtOnce) {
  fs::create_directories(store::data_dir());
  ASSERT_EQ(mkfifo(store::store_path("settings.json").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store::load_store<Settings>("settings.json"), Settings{});  // no writer: would block forever
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(store::read_file("/dev/zero"));  // endless: not a regular file

  // The FIFO has to go first, because opening it for writing would block without a reader.
  fs::remove(store::store_path("settings.json"));
  {
    // The inner block closes the stream, so the whole file is on disk before it is loaded. The
    // JSON is valid, and the name alone already has kStoreLimit characters, so the size is what
    // gets it refused.
    std::ofstream big(store::store_path("settings.json"));
    big << R"({"name": ")" << std::string(store::kStoreLimit, 'x') << R"(", "values": []})";
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(store::load_store<Settings>("settings.json"), Settings{});
  EXPECT_EQ(store::load_store<Settings>("settings.json"), Settings{});  // read again: no second warning
  const std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_NE(warning.find("settings.json is larger than 4 MiB; using defaults"), std::string::npos) << warning;
  // Two loads and one newline: the second load falls back to the defaults silently.
  EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1);
}

TEST(StoreNumbers, IntegersOnlyAsWritten) {
  using J = nlohmann::json;
  // One text is tried against three integer types. 4294967295 is the largest unsigned 32-bit value
  // and fails as a signed one, and 256 is one more than 8 bits hold.
  struct Case {
    const char* text;
    bool u32_ok, u8_ok, i32_ok;
  } cases[] = {
      {"60", true, true, true},
      {"0", true, true, true},
      {"4294967295", true, false, false},
      {"-5", false, false, true},
      {"99999999999", false, false, false},
      {"18446744073709551616", false, false, false},  // past 64 bits: read as a float
      {"2.9", false, false, false},
      {"60.0", false, false, false},
      {"1e3", false, false, false},
      {"true", false, false, false},
      {"\"60\"", false, false, false},
      {"null", false, false, false},
      {"256", true, false, true},
  };
  for (const auto& c : cases) {
    // The parser turns 60.0 and 1e3 into floating-point values, so they are refused although they
    // are whole numbers.
    const J j = J::parse(c.text);
    // Turns an exception into false, so a refusal can be compared with the table like any other
    // result.
    auto ok = [&](auto f) {
      try {
        f();
        return true;
      } catch (const std::exception&) {
        return false;
      }
    };
    EXPECT_EQ(ok([&] { (void)store::integer<std::uint32_t>(j); }), c.u32_ok) << c.text;
    EXPECT_EQ(ok([&] { (void)store::integer<std::uint8_t>(j); }), c.u8_ok) << c.text;
    EXPECT_EQ(ok([&] { (void)store::integer<std::int32_t>(j); }), c.i32_ok) << c.text;
  }
  // The table shows just that nothing was thrown. These two check that the value itself arrives
  // unchanged, at the upper end of the range and below zero.
  EXPECT_EQ(store::integer<std::uint32_t>(J::parse("4294967295")), 4294967295u);
  EXPECT_EQ(store::integer<std::int32_t>(J::parse("-5")), -5);
}
