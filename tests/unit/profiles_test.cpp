/*
 * Tests how profiles are read from list options, completed with the built-ins, compared with
 * running processes and exported as JSON. Built-in profiles are addressed by position, so their
 * order matters to several tests. Entries are matched by the rule of the system, which is why one
 * test has two branches.
 */
#include "profiles/profiles.hpp"

#include <gtest/gtest.h>

#include "platform/os.hpp"

using namespace kv::profiles;

// Pieces are trimmed but not dropped, so an empty option yields one empty entry, not an empty
// list. Such entries do no harm later, as they match no process.
TEST(Profiles, ListOptionsKeepEmptyPieces) {
  EXPECT_EQ(split_list(" node , vite "), (std::vector<std::string>{"node", "vite"}));
  EXPECT_EQ(split_list("a,,b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split_list(""), (std::vector<std::string>{""}));
}

// Profiles already present keep their places and the missing built-ins follow. Here "mine" and
// react-node are given and four more are appended, making six.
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
  // One user profile plus all five built-ins; had the id alone decided, the result would be five.
  EXPECT_EQ(ensure_builtin_profiles(impostor).profiles.size(), 6u);
}

TEST(Profiles, RunningEntriesFollowTheSystemsRule) {
  auto procs = [](std::vector<std::string> names) {
    std::vector<kv::collector::ProcessInfo> out;
    for (auto& n : names) out.emplace_back().name = std::move(n);
    return out;
  };
  using V = std::vector<std::string>;
  const auto ds = builtin_profiles()[2];
  const auto web = builtin_profiles()[0];
  // Serves as the system switch: it yields a value where the built-in profiles have names of their
  // own.
  if (kv::platform::builtin_profile_apps("data-science")) {
    // Linux: whole names in any case, under the names Linux gives these programs.
    EXPECT_EQ(running_entries(ds.priority_processes, procs({"python3.11", "RDD Process", "Python3"})), V{"python3"});
    // The result holds the profile's entries in the profile's spelling, not the process names or
    // their order: "Code" comes back as "code", after "chrome".
    EXPECT_EQ(running_entries(web.priority_processes, procs({"Code", "chrome", "docker"})), (V{"chrome", "code"}));
    EXPECT_EQ(running_entries(web.auto_kill_processes, procs({"dockerd"})), V{"dockerd"});
    EXPECT_EQ(running_entries({"kvaud3verylongname"}, procs({"KVAUD3VERYLONGNAME"})), V{"kvaud3verylongname"});
  } else {
    // By containment "python3.11" satisfies both entries, so both are returned.
    EXPECT_EQ(running_entries(ds.priority_processes, procs({"python3.11"})), (V{"python3", "python"}));
  }
  EXPECT_EQ(running_entries({"", "Xcode"}, procs({"python3.11"})), V{});  // an empty entry names nothing
}

TEST(Profiles, ExportForm) {
  const auto text = kv::json::pretty(to_record(builtin_profiles()[0]));
  // A find that returns 0 when started at 0 is a prefix test. It pins key order and two-space
  // indentation, and shows that a missing description is written as null.
  EXPECT_EQ(text.rfind("{\n  \"id\": \"react-node\",\n  \"name\": \"React/Node Development\",\n  \"description\": null,\n"
                       "  \"priority_processes\": [\n",
                       0),
            0u);
  EXPECT_NE(text.find("\"idle_timeouts\": {\n    \"com.docker\": 1800\n  },\n  \"is_builtin\": true,\n  \"created_at\": null\n}"),
            std::string::npos);
}
