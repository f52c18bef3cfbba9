#include "profiles/profiles.hpp"

#include <gtest/gtest.h>

using namespace kv::profiles;

TEST(Profiles, ListOptionsKeepEmptyPieces) {
  EXPECT_EQ(split_list(" node , vite "), (std::vector<std::string>{"node", "vite"}));
  EXPECT_EQ(split_list("a,,b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split_list(""), (std::vector<std::string>{""}));
}

TEST(Profiles, BuiltinsComeBackInOrder) {
  ProfilesConfig c;
  c.profiles.push_back(Profile{"mine", "Mine", std::nullopt, {}, {}, {}, false, std::nullopt});
  c.profiles.push_back(builtin_profiles()[0]);
  const auto full = ensure_builtin_profiles(c);
  ASSERT_EQ(full.profiles.size(), 6u);
  EXPECT_EQ(full.profiles[0].id, "mine");
  EXPECT_EQ(full.profiles[1].id, "react-node");
  EXPECT_EQ(full.profiles[2].id, "ios-xcode");
  EXPECT_EQ(full.profiles[5].id, "creative");
  // A user profile that took a built-in's id does not stand in for it.
  ProfilesConfig impostor;
  impostor.profiles.push_back(Profile{"general", "Mine", std::nullopt, {}, {}, {}, false, std::nullopt});
  EXPECT_EQ(ensure_builtin_profiles(impostor).profiles.size(), 6u);
}

TEST(Profiles, RunningEntriesAreFragmentsOfProcessNames) {
  kv::collector::ProcessInfo p;
  p.name = "python3.11";
  const auto ds = builtin_profiles()[2];
  EXPECT_EQ(running_entries(ds.priority_processes, {p}), (std::vector<std::string>{"python3", "python"}));
  EXPECT_EQ(running_entries({"", "Xcode"}, {p}), (std::vector<std::string>{""}));
}

TEST(Profiles, ExportForm) {
  const auto text = kv::json::pretty(to_record(builtin_profiles()[0]));
  EXPECT_EQ(text.rfind("{\n  \"id\": \"react-node\",\n  \"name\": \"React/Node Development\",\n  \"description\": null,\n"
                       "  \"priority_processes\": [\n",
                       0),
            0u);
  EXPECT_NE(text.find("\"idle_timeouts\": {\n    \"com.docker\": 1800\n  },\n  \"is_builtin\": true,\n  \"created_at\": null\n}"),
            std::string::npos);
}
