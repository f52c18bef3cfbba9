/*
 * Runs one table of name and list-entry pairs through two routes, the single-pair matches() and a
 * NameList holding just that entry, so the two must agree on each row. A longer list then checks
 * find(), which reports where the match stands.
 */
#include "identity/identity.hpp"

#include <gtest/gtest.h>

namespace {

using kv::identity::Parts;
using kv::identity::Rule;
using kv::platform::ListMatching;

}  // namespace

TEST(Identity, OneRuleForNamesAndListEntries) {
  struct Case {
    const char* name;
    const char* entry;
    // Rows that name only the matching kind leave the later fields at their defaults. "BIRD" is
    // found in "Thunderbird" that way, but not with false as third field, since case then counts.
    Rule rule;
    bool match;
  } cases[] = {
      {"Dropbox", "dropbox", {ListMatching::Exact}, true},  // whole name, any case
      {"kvaud3verylongname", "KVAUD3VERYLONGNAME", {ListMatching::Exact}, true},
      {"kvaud3verylongname", "kvaud3verylongn", {ListMatching::Exact}, false},  // the kernel's cut name is not the name
      {"RDD Process", "R", {ListMatching::Exact}, false},
      {"dropbox-helper", "dropbox", {ListMatching::Exact}, false},
      {"x*", "x.", {ListMatching::Exact}, false},  // names are text, never patterns
      {"", "", {ListMatching::Exact}, false},
      {"RDD Process", "R", {ListMatching::Containment}, true},
      {"Thunderbird", "BIRD", {ListMatching::Containment}, true},
      {"Thunderbird", "BIRD", {ListMatching::Containment, Parts::NameHoldsEntry, false}, false},
      {"Report", "ReportCrash", {ListMatching::Containment}, false},
      {"Report", "ReportCrash", {ListMatching::Containment, Parts::EitherWay}, true},
      {"anything", "", {ListMatching::Containment}, false},  // an empty entry would be part of every name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kv::identity::matches(c.name, c.entry, c.rule), c.match) << c.name << " / " << c.entry;
    const std::vector<std::string> one{c.entry};
    EXPECT_EQ(kv::identity::NameList(one, c.rule).matches(c.name), c.match) << c.name << " / " << c.entry;
  }
  const std::vector<std::string> list{"", "slack", "Dropbox"};
  // Positions refer to the list as given: the empty entry matches nothing but still takes index 0,
  // so "Dropbox" is 2.
  EXPECT_EQ(kv::identity::NameList(list, {ListMatching::Exact}).find("DROPBOX"), 2u);
  EXPECT_FALSE(kv::identity::NameList(list, {ListMatching::Exact}).find("Slack Helper").has_value());
}
