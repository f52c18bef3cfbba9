/*
 * Exercises the HTTP request handler in memory: a method, target, headers and body go in, and the
 * status, headers and text of the returned Response are compared with expected values. The fixture
 * supplies a ServerState with one hand-made sample, and tests change that state directly or
 * through publish_sample, record_minute and add_recent_point before they send a request. Several
 * tests compare the shared_body pointers of two replies, which shows whether a text was reused and
 * not merely equal. Others call route(), json_body, parse_query and collect_points directly to
 * check one stage without the rest. Tests that write to disk use a temporary directory named after
 * the process id and remove it at the end.
 */
#include "server/router.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "history/cache.hpp"
#include "platform/os.hpp"
#include "platform/process_tree.hpp"
#include "server/api.hpp"
#include "support/gunzip.hpp"
#include "util/time.hpp"

using namespace kv::server;

namespace {

// GoogleTest builds a new fixture object for each TEST_F, so a test may alter st_ freely without
// affecting the next one.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : st_(std::make_unique<ServerState>()) {
    // The port takes part in the Host and Origin checks, so it has to agree with the 7575 in the
    // default header of send and in the tables below.
    st_->port = 7575;
    // With no such directory there are no day files to read, so range queries can be answered only
    // from what a test puts in memory.
    st_->history_dir = "/nonexistent-kv-history";
    kv::collector::SystemSnapshot snap;
    // Half a second has an exact binary form, so the time prints back as 1700000000.5 and stays
    // exact when a test adds 3 to it.
    snap.timestamp = 1700000000.5;
    // 0.6f has no exact binary form. Widened to double it prints as 0.6000000238418579, which is
    // the text the JSON checks below expect.
    snap.cpu_percent = 0.6f;
    snap.memory_total = 100;
    kv::collector::ProcessInfo p;
    p.pid = 1;
    p.name = "launchd";
    p.cpu_percent = 0.6f;
    snap.processes.push_back(p);
    // The sample is shared as const, so a test that wants other values copies *latest, edits the
    // copy and stores or publishes a new one.
    st_->latest = std::make_shared<const kv::collector::SystemSnapshot>(snap);
  }

  // Passing headers replaces the default list as a whole. A caller that adds an Origin or
  // Accept-Encoding must therefore name the host again, or the request is answered 400 for want of
  // a Host.
  Response send(const std::string& method, const std::string& target,
                std::vector<std::pair<std::string, std::string>> headers = {{"host", "127.0.0.1:7575"}},
                std::string body = "") {
    return handle_request(Request{method, target, std::move(headers), std::move(body)}, *st_);
  }
  // Returns the first header whose name matches exactly, case included. An absent header gives
  // nullopt, which tests can tell apart from a header that is present but empty.
  static std::optional<std::string> header(const Response& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return std::nullopt;
  }

  std::unique_ptr<ServerState> st_;
};

}  // namespace

// Besides the statuses, the table fixes how queries are judged: an unknown parameter is ignored
// (foo=1 gives 200), while a broken escape or a repeated range gives 400. A process name is one
// path segment, so /api/history/process/a/b is 404.
TEST_F(RouterTest, RouteTableStatuses) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* content_type;  // nullptr: no body expected
    const char* allow = nullptr;  // a 405's Allow
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8"},
      {"HEAD", "/", 200, "text/html; charset=utf-8"},
      {"GET", "/static/dashboard.css", 200, "text/css; charset=utf-8"},
      {"GET", "/static/js/app.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/static/js/profiles.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/static/js/shared.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/index.html", 404, nullptr},
      {"GET", "/static/", 404, nullptr},
      {"GET", "/static/js/missing.js", 404, nullptr},
      {"POST", "/", 405, nullptr, "GET, HEAD"},
      {"GET", "/api/unknown", 404, nullptr},
      {"GET", "/api/profiles", 404, nullptr},
      {"POST", "/api/snapshot", 405, nullptr, "GET, HEAD"},
      {"DELETE", "/api/health", 405, nullptr, "GET, HEAD"},
      {"GET", "/api/meeting-mode/enable", 405, nullptr, "POST"},
      {"GET", "/api/explain-deep/node", 405, nullptr, "POST"},
      {"GET", "/api/health", 200, "application/json"},
      {"GET", "/api/snapshot", 200, "application/json"},
      {"GET", "/api/score", 200, "application/json"},
      {"GET", "/api/history?range=live&foo=1", 200, "application/json"},
      {"GET", "/api/history?range=%zz", 400, "text/plain; charset=utf-8"},
      {"GET", "/api/history?range=1d&range=7d", 400, "text/plain; charset=utf-8"},
      {"GET", "/api/history/process/node?range=7d", 200, "application/json"},
      {"GET", "/api/history/process/a/b", 404, nullptr},
  };
  for (const auto& c : cases) {
    const Response r = send(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // Both sides are optionals, so rows without an allow value also prove that no Allow header is
    // sent.
    EXPECT_EQ(header(r, "Allow"), c.allow ? std::optional<std::string>(c.allow) : std::nullopt) << c.target;
    if (c.content_type) {
      EXPECT_EQ(r.content_type, c.content_type) << c.target;
      // The HEAD row passes here too: the handler returns the page's payload for HEAD as it does
      // for GET, so the body is not dropped at this level.
      EXPECT_FALSE(r.payload().empty()) << c.target;
    } else {
      EXPECT_TRUE(r.payload().empty()) << c.target;
    }
  }
}

TEST(HttpDate, IsTheImfFixdateInGmt) {
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date(1798404447), "Sun, 27 Dec 2026 20:47:27 GMT");
  // 951782400 seconds are 11016 days. 10957 of them reach 1 January 2000 and 59 more reach 29
  // February, so this value fails if 2000 is not counted as a leap year.
  EXPECT_EQ(http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

// The name is compared without case, but the port must be present and equal. A wrong name or port
// gives 403, while a missing or repeated Host gives 400, even if both of the repeated names would
// be accepted alone.
TEST_F(RouterTest, OnlyThisServersHostNamesAreServed) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{{"host", "127.0.0.1:7575"}}, 200},
      {{{"host", "localhost:7575"}}, 200},
      {{{"host", "LOCALHOST:7575"}}, 200},
      {{{"host", "evil.example:7575"}}, 403},  // a rebinding page keeps its own name
      {{{"host", "127.0.0.1:7576"}}, 403},
      {{{"host", "127.0.0.1"}}, 403},
      {{}, 400},
      {{{"host", "127.0.0.1:7575"}, {"host", "localhost:7575"}}, 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send("GET", "/api/health", c.headers).status, c.status);
    // The page is asked for as well as an API route, because the Host rule covers both.
    EXPECT_EQ(send("GET", "/", c.headers).status, c.status);
  }
}

// An absolute-form target is served like its path, when it names this server as the Host does;
// the Host rules are the same.
TEST_F(RouterTest, AbsoluteFormTargets) {
  // The scheme and host compare without case, and a URL with no path, with or without a query,
  // means the page at "/". An ftp target gets the 404 of an unknown path, not the 403 of a wrong
  // host.
  struct Case {
    const char* target;
    int status;
    const char* content_type;
  } cases[] = {
      {"http://127.0.0.1:7575/api/health", 200, "application/json"},
      {"HTTP://LOCALHOST:7575/api/history?range=live", 200, "application/json"},
      {"http://127.0.0.1:7575", 200, "text/html; charset=utf-8"},
      {"http://127.0.0.1:7575?x=1", 200, "text/html; charset=utf-8"},
      {"http://127.0.0.1:7575/api/nothing", 404, ""},
      {"http://evil.example:7575/api/health", 403, "text/plain; charset=utf-8"},
      {"http://127.0.0.1:7576/api/health", 403, "text/plain; charset=utf-8"},
      {"ftp://127.0.0.1:7575/api/health", 404, ""},
  };
  for (const auto& c : cases) {
    const Response r = send("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // Compared for the 404 rows as well, where the content type is the empty string.
    EXPECT_EQ(r.content_type, c.content_type) << c.target;
  }
  // The authority in the target does not stand in for a Host header: without one the request is
  // still 400.
  EXPECT_EQ(send("GET", "http://127.0.0.1:7575/api/health", {}).status, 400);
  // The reverse mismatch: the target names this server but the Host does not, so both have to be
  // right.
  EXPECT_EQ(send("GET", "http://127.0.0.1:7575/api/health", {{"host", "evil.example:7575"}}).status, 403);
}

TEST_F(RouterTest, CrossOriginPolicy) {
  const std::pair<std::string, std::string> host{"host", "127.0.0.1:7575"};
  const Response own = send("GET", "/api/health", {host, {"origin", "http://127.0.0.1:7575"}});
  // The allowed origin is the page's own, given by name and not as a wildcard.
  EXPECT_EQ(header(own, "Access-Control-Allow-Origin"), "http://127.0.0.1:7575");
  const Response other = send("GET", "/api/health", {host, {"origin", "http://localhost:7575"}});
  // The request itself is served. Without the allow header a browser keeps the reply from the
  // script that asked, so leaving the header out is what does the refusing here.
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(header(other, "Access-Control-Allow-Origin"), std::nullopt);
  // Without an Origin header the health reply carries no extra headers at all.
  EXPECT_TRUE(send("GET", "/api/health").headers.empty());

  // A browser sends this OPTIONS request first when a script wants to make a cross-origin POST
  // with a JSON content type, and goes on only if the reply allows the origin, method and header.
  const Response preflight = send("OPTIONS", "/api/meeting-mode/enable",
                                  {host,
                                   {"origin", "http://127.0.0.1:7575"},
                                   {"access-control-request-method", "POST"},
                                   {"access-control-request-headers", "content-type"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(header(preflight, "Access-Control-Allow-Origin"), "http://127.0.0.1:7575");
  // The list names GET as well, although this route accepts POST alone: it states the general
  // policy, not the methods of the route asked about.
  EXPECT_EQ(header(preflight, "Access-Control-Allow-Methods"), "GET,POST");
  EXPECT_EQ(header(preflight, "Access-Control-Allow-Headers"), "content-type");
  const Response foreign_preflight = send(
      "OPTIONS", "/api/snapshot", {host, {"origin", "https://evil.example"}, {"access-control-request-method", "POST"}});
  // Only the missing header is checked, since that is enough for a browser to stop. The status is
  // left open.
  EXPECT_EQ(header(foreign_preflight, "Access-Control-Allow-Origin"), std::nullopt);
}

// /api/snapshot has no POST, so the status shows how far a request got: 405 means it passed the
// origin check and reached routing, 403 means it was turned away before. A browser sends the
// origin "null" for pages without a usable origin, such as sandboxed frames, and it counts as
// foreign.
TEST_F(RouterTest, ForeignPostsNeverReachARoute) {
  const std::pair<std::string, std::string> host{"host", "127.0.0.1:7575"};
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{host}, 405},                                              // curl: no Origin, reaches routing
      {{host, {"origin", "http://127.0.0.1:7575"}}, 405},         // the page itself
      {{host, {"origin", "http://localhost:7575"}}, 405},         // the page opened as localhost
      {{host, {"origin", "http://localhost:7576"}}, 403},
      {{host, {"origin", "https://evil.example"}}, 403},
      {{host, {"origin", "null"}}, 403},
      {{host, {"sec-fetch-site", "cross-site"}}, 403},
      {{host, {"sec-fetch-site", "same-site"}}, 403},
      {{host, {"sec-fetch-site", "same-origin"}, {"origin", "http://127.0.0.1:7575"}}, 405},
  };
  for (const auto& c : cases) EXPECT_EQ(send("POST", "/api/snapshot", c.headers).status, c.status);
}

TEST_F(RouterTest, SnapshotIsGenericJsonAndScoreIsARecord) {
  // Snapshot texts are held in shared_body, so they are read through payload(). The score and
  // health replies below are read straight from body.
  const std::string snap(send("GET", "/api/snapshot").payload());
  // rfind with position 0 can match only at the start, which makes this a prefix test. Keys come
  // sorted by name and unset values are written as null, so a new field that sorts into this
  // stretch changes the expected text.
  EXPECT_EQ(snap.rfind(R"({"battery_charging":null,"battery_percent":null,"container_engine":null,"containers":[],"containers_note":null,)"
                       R"("cpu_count":0,"cpu_per_core":[],"cpu_percent":0.6000000238418579,)", 0), 0u)
      << snap;
  EXPECT_NE(snap.find(R"({"children_count":0,"command":null,"container":null,"cpu_percent":0.6000000238418579,"disk_read_rate":null,)"), std::string::npos);

  const Response score = send("GET", "/api/score");
  EXPECT_EQ(score.body.rfind(R"({"overall":)", 0), 0u) << score.body;
  EXPECT_NE(score.body.find(R"("details":"Healthy CPU: 0.6%"})"), std::string::npos);

  st_->self.cpu_percent = 0.25f;
  // 12u << 20 is 12 MiB, the 12582912 in the health text below.
  st_->self.resident_bytes = 12u << 20;
  const std::string os = kv::platform::current_os() == kv::platform::Os::MacOS ? "macos" : "linux";
  // The whole body is compared, so adding a field or changing the version string means editing
  // this text. The system name, pid limit and process id differ between machines and runs and are
  // spliced in. The sample age is null here even though latest holds a sample.
  EXPECT_EQ(send("GET", "/api/health").body,
            R"({"cadence_reason":"watched","cadence_seconds":3.0,"has_claude":false,"os":")" + os + R"(","pid_limit":)" + std::to_string(kv::platform::pid_limit()) +
                R"(,"sample_age_seconds":null,"self_cpu_percent":0.25,"self_resident_bytes":12582912,"server_pid":)" + std::to_string(getpid()) +
                R"(,"status":"ok","version":"1.5.4"})");

  // An empty latest is the state before the first sample has arrived. Both routes must answer it
  // with an error object instead of reading through the null pointer.
  st_->latest.reset();
  EXPECT_EQ(send("GET", "/api/snapshot").payload(), R"({"error":"Collecting initial data..."})");
  EXPECT_EQ(send("GET", "/api/score").body, R"({"error":"Collecting initial data..."})");
}

using kv::test::gunzip;

// One text per sample and form, shared by every client; gzip only for clients that accept it.
TEST_F(RouterTest, SnapshotRepliesAreBuiltOncePerSampleAndCompressedWhenAccepted) {
  const Response plain = send("GET", "/api/snapshot");
  const Response again = send("GET", "/api/snapshot");
  // Two null pointers would compare equal on the next line, so the test stops here if the reply
  // shares nothing.
  ASSERT_TRUE(plain.shared_body);
  EXPECT_EQ(plain.shared_body, again.shared_body);
  EXPECT_EQ(header(plain, "Content-Encoding"), std::nullopt);
  // Vary is sent on the plain reply too. Otherwise a cache could hand one client's encoding to a
  // client that asked for another.
  EXPECT_EQ(header(plain, "Vary"), "Accept-Encoding");

  // A weight of zero refuses gzip however it is written, and an explicit gzip entry outranks the
  // wildcard: "*, gzip;q=0" gets plain text although "*" alone gets gzip. x-gzip counts as gzip,
  // and an empty header accepts nothing.
  struct Case {
    const char* accept;
    bool gzip;
  } cases[] = {
      {"gzip, deflate, br", true}, {"GZIP", true},        {"deflate, gzip;q=0.5", true}, {"x-gzip", true},
      {"*", true},                 {"gzip;q=0", false},   {"gzip; q=0.000", false},      {"br, deflate", false},
      {"*, gzip;q=0", false},      {"identity", false},   {"", false},
  };
  for (const auto& c : cases) {
    const Response r = send("GET", "/api/snapshot", {{"host", "127.0.0.1:7575"}, {"accept-encoding", c.accept}});
    EXPECT_EQ(header(r, "Content-Encoding").has_value(), c.gzip) << c.accept;
    // Whichever form is sent, the decoded text must equal the plain reply byte for byte.
    EXPECT_EQ(c.gzip ? gunzip(r.payload()) : std::string(r.payload()), plain.payload()) << c.accept;
  }
  const Response z1 = send("GET", "/api/snapshot", {{"host", "127.0.0.1:7575"}, {"accept-encoding", "gzip"}});
  const Response z2 = send("GET", "/api/snapshot", {{"host", "127.0.0.1:7575"}, {"accept-encoding", "gzip"}});
  // The compressed form is shared between requests too, so a sample is not compressed anew for
  // each client.
  EXPECT_EQ(z1.shared_body, z2.shared_body);

  // The next sample gets texts of its own.
  kv::collector::SystemSnapshot next = *st_->latest;
  next.timestamp += 3;
  // Publishing replaces latest, and the texts built for the previous sample must not be served
  // after it.
  publish_sample(*st_, next);
  const Response fresh = send("GET", "/api/snapshot");
  EXPECT_NE(fresh.shared_body, plain.shared_body);
  // 1700000000.5 + 3. Finding the new time shows that the text was rebuilt from the new sample.
  EXPECT_NE(fresh.payload().find("1700000003.5"), std::string_view::npos);
}

// The Overview's form: the busiest few in the order of busy lists, and counts over all of them.
TEST_F(RouterTest, TheReducedSnapshotKeepsTheBusiestAndCountsTheRest) {
  kv::collector::SystemSnapshot s = *st_->latest;
  auto proc = [](std::uint32_t pid, const char* name, float cpu, std::uint32_t children) {
    kv::collector::ProcessInfo p;
    p.pid = pid;
    p.ppid = 1;
    p.name = name;
    p.cpu_percent = cpu;
    p.children_count = children;
    return p;
  };
  s.processes.push_back(proc(20, "node", 35.0f, 2));
  s.processes.push_back(proc(21, "node", 0.1f, 1));   // not above 0.1: idle
  s.processes.push_back(proc(22, "cc1plus", 80.0f, 0));
  s.processes.push_back(proc(23, "bash", 0.0f, 1));
  publish_sample(*st_, s);

  const auto j = nlohmann::json::parse(send("GET", "/api/snapshot?top=2").payload());
  // Stops the test on a wrong size, since the next lines index into the array.
  ASSERT_EQ(j["processes"].size(), 2u);
  EXPECT_EQ(j["processes"][0]["name"], "cc1plus");
  EXPECT_EQ(j["processes"][1]["name"], "node");
  // Four processes were added to the fixture's launchd. The counts cover these five, not the two
  // rows sent.
  EXPECT_EQ(j["process_count"], 5);
  EXPECT_EQ(j["active_process_count"], 3);  // launchd's 0.6, node's 35 and cc1plus
  // Names of processes that have children are counted once each: node occurs twice, with 2 and 1
  // children, and bash once, while cc1plus and launchd have none.
  EXPECT_EQ(j["app_count"], 2);             // node and bash
  EXPECT_EQ(j["cpu_percent"], nlohmann::json::parse(send("GET", "/api/snapshot").payload())["cpu_percent"]);
  // A top above the number of processes is not an error; it returns the five there are.
  EXPECT_EQ(nlohmann::json::parse(send("GET", "/api/snapshot?top=50").payload())["processes"].size(), 5u);
  // The full form stays the default and carries no counts of its own.
  EXPECT_FALSE(nlohmann::json::parse(send("GET", "/api/snapshot").payload()).contains("process_count"));
  // Zero, negative, half-numeric and empty values are refused rather than cut down to a usable
  // number.
  for (const char* bad : {"/api/snapshot?top=0", "/api/snapshot?top=-1", "/api/snapshot?top=2x", "/api/snapshot?top="})
    EXPECT_EQ(send("GET", bad).status, 400) << bad;
}

// The process table's pages: the page's sort orders, search, "Hide idle" and families, sliced on
// the server; every process is counted, only the page's rows are sent.
TEST_F(RouterTest, ThePagedSnapshotSortsFiltersAndSlicesTheTable) {
  kv::collector::SystemSnapshot s = *st_->latest;  // launchd, pid 1, 0.6 %
  // Adds a process and returns a pointer to it, so that a rate can be set in the same statement.
  // The pointer must not be kept: the next push_back may move the vector's elements.
  auto proc = [&](std::uint32_t pid, std::uint32_t ppid, const char* name, float cpu, std::uint64_t mib, const char* cmd = "") {
    kv::collector::ProcessInfo p;
    p.pid = pid;
    p.ppid = ppid;
    p.name = name;
    p.cpu_percent = cpu;
    p.memory_rss = mib << 20;
    p.command = cmd;
    s.processes.push_back(p);
    return &s.processes.back();
  };
  proc(20, 1, "node", 35.0f, 300, "node /home/me/src/shop/server.js");
  proc(21, 20, "esbuild", 0.0f, 10)->disk_read_rate = 4096.0;  // idle: 0 % and 10 MiB
  proc(22, 1, "Code", 12.0f, 900);
  proc(23, 22, "code helper", 3.0f, 200)->net_send_rate = 100.0;
  proc(24, 1, "bash", 0.0f, 4, "bash --login");                // idle
  proc(25, 24, "NODE", 0.1f, 50, "node repl");                  // idle: not above 0.1, not above 50 MiB
  publish_sample(*st_, s);

  const auto get = [&](const std::string& query) { return nlohmann::json::parse(send("GET", "/api/snapshot?" + query).payload()); };
  const auto pids = [](const nlohmann::json& j) {
    std::vector<int> out;
    for (const auto& p : j["processes"]) out.push_back(p["pid"]);
    return out;
  };
  // The expected pids are in reply order. Text sorts A to Z by default, but CPU, memory and rates
  // put the largest first. Descending name order also turns round names that differ only in case
  // (25 before 20), whereas rows without a disk rate stay in pid order in both directions.
  // Idleness looks at CPU and memory: pid 21 is hidden by hide_idle despite its disk reads.
  struct Case {
    const char* query;
    std::vector<int> pids;
    int rows;  // matching rows in all, before slicing
  } cases[] = {
      {"limit=3", {20, 22, 23}, 7},                      // busiest first by default
      {"limit=2&offset=2", {23, 1}, 7},
      {"offset=7", {}, 7},                               // past the end: no rows, still the counts
      {"sort=name", {24, 22, 23, 21, 1, 20, 25}, 7},     // A to Z without regard to case
      {"sort=name&order=desc&limit=2", {25, 20}, 7},
      {"sort=pid&order=asc&limit=3", {1, 20, 21}, 7},
      {"sort=mem&limit=2", {22, 20}, 7},
      {"sort=disk", {21, 1, 20, 22, 23, 24, 25}, 7},     // unknown rates after every known one...
      {"sort=disk&order=asc", {21, 1, 20, 22, 23, 24, 25}, 7},  // ...whichever way
      {"sort=net&limit=1", {23}, 7},
      {"q=node", {20, 25}, 2},                           // name or command line, any case
      {"q=SHOP", {20}, 1},
      {"q=login", {24}, 1},
      {"hide_idle=1", {20, 22, 23, 1}, 4},
      {"q=node&hide_idle=true", {20}, 1},
      {"q=nothing-like-it", {}, 0},
      {"pid=20", {20, 21}, 2},                           // a process and its children
      {"pid=24&sort=pid&order=asc", {24, 25}, 2},
      {"pid=99", {}, 0},
  };
  for (const auto& c : cases) {
    const auto j = get(c.query);
    // Vector equality checks the order of the rows as well as which ones were kept.
    EXPECT_EQ(pids(j), c.pids) << c.query;
    EXPECT_EQ(j["page"]["rows"], c.rows) << c.query;
    // The process count ignores search, idle filter and slice, so it stays 7 even when no row
    // matches.
    EXPECT_EQ(j["process_count"], 7) << c.query;
    // The system-wide figures must be the same in the paged and the reduced form.
    EXPECT_EQ(j["cpu_percent"], get("top=1")["cpu_percent"]) << c.query;
  }
  // A search whose matches "Hide idle" keeps out says how many, for the page's note.
  EXPECT_EQ(get("q=node&hide_idle=1")["page"]["idle_hidden"], 1);
  EXPECT_EQ(get("q=node&limit=1")["page"]["active"], 1);  // node at 35 %; NODE at 0.1 % is not above it

  // Families under their topmost ancestor below init: a collapsed one sends its figures and the
  // pids Stop All names, an open one (or one of a single process) its members too.
  const auto g = get("group=1&open=22");
  ASSERT_EQ(g["groups"].size(), 4u);
  // With grouping on, rows counts families and not processes.
  EXPECT_EQ(g["page"]["rows"], 4);
  EXPECT_EQ(g["groups"][0]["key"], 20);
  EXPECT_EQ(g["groups"][0]["count"], 2);
  EXPECT_EQ(g["groups"][0]["pids"], nlohmann::json::parse("[20,21]"));
  EXPECT_EQ(g["groups"][0]["members"], nlohmann::json::array());
  // Pid 20 has no disk rate and pid 21 has 4096. A missing rate adds nothing to the family's sum
  // and does not make it unknown.
  EXPECT_EQ(g["groups"][0]["disk_rate"], 4096.0);
  EXPECT_EQ(g["groups"][1]["name"], "Code");
  // 12 and 3 are summed in floating point, so the result is compared with a tolerance.
  EXPECT_NEAR(g["groups"][1]["cpu_percent"].get<double>(), 15.0, 1e-4);
  // A group lists its members as pids; the rows themselves are in processes, checked two lines
  // below.
  EXPECT_EQ(g["groups"][1]["members"], nlohmann::json::parse("[22,23]"));
  EXPECT_EQ(g["groups"][2]["members"], nlohmann::json::parse("[1]"));  // launchd alone
  // Rows are sent for the open family and for the family of one. The closed families of 20 and 24
  // contribute none.
  EXPECT_EQ(pids(g), (std::vector<int>{22, 23, 1}));
  // The search keeps members, the family keeps its root's name.
  const auto found = get("group=1&q=esbuild");
  ASSERT_EQ(found["groups"].size(), 1u);
  EXPECT_EQ(found["groups"][0]["name"], "node");
  // Just one member of the family is left after the search, so its row is sent although no open
  // parameter was given. Pid 20 lends its name to the group without being listed.
  EXPECT_EQ(pids(found), std::vector<int>{21});

  // The full form stays the default.
  EXPECT_FALSE(nlohmann::json::parse(send("GET", "/api/snapshot").payload()).contains("page"));
  // Values outside the accepted set or range are refused, as are an empty entry in open, a
  // repeated parameter, and top together with limit, which would mix the reduced and the paged
  // form.
  for (const char* bad : {"sort=size", "order=up", "offset=-1", "offset=x", "limit=0", "limit=1001", "hide_idle=yes",
                          "group=2", "open=1,,2", "pid=x", "top=3&limit=5", "limit=1&limit=2", "q=%ZZ"}) {
    const Response r = send("GET", std::string("/api/snapshot?") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    // These refusals are JSON objects with an error member, unlike the text/plain 400 of
    // /api/history.
    EXPECT_EQ(r.content_type, "application/json") << bad;
    EXPECT_TRUE(nlohmann::json::parse(r.payload()).contains("error")) << bad;
  }
}

// The built-in files carry validators; a browser holding this version gets 304 and no body.
TEST_F(RouterTest, StaticFilesAnswer304ToTheirOwnValidators) {
  const Response first = send("GET", "/static/js/app.js");
  const auto etag = header(first, "ETag");
  const auto modified = header(first, "Last-Modified");
  // Both values are dereferenced in the table below, so the test must stop if either is missing.
  ASSERT_TRUE(etag && modified);
  // no-cache lets a browser store the file but makes it ask again before use, and that question is
  // what the 304 answers.
  EXPECT_EQ(header(first, "Cache-Control"), "no-cache");
  // Another file has another tag, so a tag held for one cannot validate the other.
  EXPECT_NE(header(send("GET", "/static/dashboard.css"), "ETag"), etag);
  using H = std::vector<std::pair<std::string, std::string>>;
  // If-None-Match matches a tag with the weak prefix W/, a tag anywhere in a list, and "*".
  // If-Modified-Since gives 304 for the very time that was sent and 200 for an earlier one.
  struct Case {
    H extra;
    int status;
  } cases[] = {
      {{{"if-none-match", *etag}}, 304},
      {{{"if-none-match", "W/" + *etag}}, 304},
      {{{"if-none-match", "\"other\", " + *etag}}, 304},
      {{{"if-none-match", "*"}}, 304},
      {{{"if-none-match", "\"other\""}}, 200},
      {{{"if-modified-since", *modified}}, 304},
      {{{"if-modified-since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
      // The tag decides when both are sent.
      {{{"if-none-match", "\"other\""}, {"if-modified-since", *modified}}, 200},
  };
  for (const auto& c : cases) {
    H headers{{"host", "127.0.0.1:7575"}};
    // The Host stays in front of the conditional headers, since a request without it would be
    // refused before its validators are looked at.
    headers.insert(headers.end(), c.extra.begin(), c.extra.end());
    const Response r = send("GET", "/static/js/app.js", headers);
    EXPECT_EQ(r.status, c.status) << c.extra[0].second;
    // The 304 carries the tag as well as the 200.
    EXPECT_EQ(header(r, "ETag"), etag);
    EXPECT_EQ(r.payload().empty(), c.status == 304);
  }
}

TEST_F(RouterTest, LiveHistoryFollowsTheSampleRing) {
  // The fixture sets latest directly, which does not fill the ring, so the live range is still
  // empty.
  EXPECT_EQ(send("GET", "/api/history").body, "[]");
  kv::collector::SystemSnapshot s;
  s.timestamp = 10.5;
  s.cpu_percent = 0.6f;
  s.memory_percent = 50;
  // 130 samples go into a ring that keeps 120. Their times are identical, so this also shows that
  // samples with equal times are not merged.
  for (int i = 0; i < 130; ++i) publish_sample(*st_, s);
  const auto live = nlohmann::json::parse(send("GET", "/api/history?range=live").body);
  ASSERT_EQ(live.size(), 120u);
  EXPECT_EQ(live[0].dump(), R"({"cpu":0.6000000238418579,"mem":50.0,"ts":10.5})");
  // Publishing also replaces latest, even though 10.5 is earlier than the fixture's time.
  EXPECT_EQ(st_->latest->timestamp, 10.5);
}

TEST_F(RouterTest, RangesAreAnsweredFromMemoryOnceItCoversTheWindow) {
  const double now = kv::timeutil::now_epoch();
  kv::history::AggPoint old, fresh;
  // 90000 seconds are 25 hours, just over the 86400 of a day, so this point makes memory reach
  // back past a one-day window.
  old.ts = now - 90000;
  old.cpu = 10;
  fresh.ts = now - 60;
  fresh.cpu = 30;
  st_->recent = {fresh};
  // The one point in memory lies inside the window but is only a minute old, so memory does not
  // cover the day and its point is not used by itself.
  EXPECT_TRUE(collect_points(*st_, kv::history::window_for_range("1d"), now).empty());  // day files (none)
  st_->recent = {old, fresh};
  const auto pts = collect_points(*st_, kv::history::window_for_range("2d"), now);
  // Memory now answers, and the older point is cut off. The window given for "2d" is therefore
  // shorter than 90000 seconds.
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_EQ(pts[0].cpu, 30);
  // Seven days reach further back than the oldest point in memory, so the day files are consulted
  // again and the two points are not returned as a partial answer.
  EXPECT_TRUE(collect_points(*st_, kv::history::window_for_range("7d"), now).empty());
}

// The shared range reply: plain byte for byte for clients that do not accept gzip, and a gzip
// member made once, in the background from the first request that accepts one, for those that do.
TEST_F(RouterTest, RangeRepliesAreGzippedOnlyForClientsThatAcceptIt) {
  const double now = kv::timeutil::now_epoch();
  st_->history_dir = "/nonexistent-kv-history-gzip";
  kv::history::AggPoint p;
  for (int i = 0; i < 300; ++i) {
    // Points run from 25 hours ago to 5 minutes ago (299 * 300 = 89700 seconds later), so memory
    // covers the one-day range and no file is needed.
    p.ts = now - 90000 + i * 300.0;
    // Short repeating patterns of values and names keep the text highly compressible, which the
    // size check further down relies on.
    p.cpu = static_cast<float>(i % 17);
    p.procs = {{kv::history::Name::of(i % 2 ? "node" : "clang"), static_cast<float>(i % 5), 1u << 20}};
    st_->recent.push_back(p);
  }
  const auto& cache = kv::history::shared_history_cache();
  const Response plain = send("GET", "/api/history?range=1d");
  // Taken after the plain reply has been built, so any later growth comes from the gzip member
  // alone.
  const auto held = cache.stats().reply_bytes;
  const Response again = send("GET", "/api/history?range=1d", {{"host", "127.0.0.1:7575"}, {"accept-encoding", "identity"}});
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(again.shared_body, plain.shared_body);
  EXPECT_EQ(cache.stats().reply_bytes, held);  // no member made for a plain client
  for (const Response* r : {&plain, &again}) {
    EXPECT_EQ(header(*r, "Vary"), "Accept-Encoding");
    EXPECT_EQ(header(*r, "Content-Encoding"), std::nullopt);
  }

  // Until the member is ready the plain text answers, shared as ever.
  const Response first = send("GET", "/api/history?range=1d", {{"host", "127.0.0.1:7575"}, {"accept-encoding", "gzip, br"}});
  // The background work may or may not be finished by now, so either form is accepted here. A
  // plain answer must still be the shared text and not a copy.
  if (!header(first, "Content-Encoding")) {
    EXPECT_EQ(first.shared_body, plain.shared_body);
  }
  Response z1 = first;
  // Waits for at most 500 * 10 ms, about five seconds, and ends as soon as a gzip reply arrives.
  // If none does, the header check below reports it.
  for (int i = 0; i < 500 && !header(z1, "Content-Encoding"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    z1 = send("GET", "/api/history?range=1d", {{"host", "127.0.0.1:7575"}, {"accept-encoding", "gzip, br"}});
  }
  const Response z2 = send("GET", "/api/history?range=1d", {{"host", "127.0.0.1:7575"}, {"accept-encoding", "gzip"}});
  EXPECT_EQ(header(z1, "Content-Encoding"), "gzip");
  EXPECT_EQ(header(z1, "Vary"), "Accept-Encoding");
  EXPECT_EQ(gunzip(z1.payload()), plain.payload());
  EXPECT_LT(z1.payload().size(), plain.payload().size() / 4);
  EXPECT_EQ(z1.shared_body, z2.shared_body);
  // Growth by exactly one member's size shows that repeated requests did not store further copies
  // and that the cache counts the member's bytes.
  EXPECT_EQ(cache.stats().reply_bytes, held + z1.payload().size());
  // The plain text is still the one shared, untouched by the member made beside it.
  EXPECT_EQ(send("GET", "/api/history?range=1d").shared_body, plain.shared_body);
}

TEST_F(RouterTest, RecentHistoryIsTrimmedOnlyBeyond2000Points) {
  const double now = kv::timeutil::now_epoch();
  kv::history::AggPoint old;
  old.ts = now - 90000;
  for (int i = 0; i < 1998; ++i) add_recent_point(*st_, old, now);
  // 1998 points from the loop and this one make 1999.
  add_recent_point(*st_, old, now);
  EXPECT_EQ(st_->recent.size(), 1999u);  // old points stay while there are few
  kv::history::AggPoint fresh;
  fresh.ts = now;
  add_recent_point(*st_, fresh, now);
  // Exactly 2000 points are still within the limit, so the old ones stay.
  EXPECT_EQ(st_->recent.size(), 2000u);
  add_recent_point(*st_, fresh, now);
  // The 2001st point triggers the trim. It removes points by age and not just the surplus one: the
  // 1999 old points go and the two fresh ones remain.
  ASSERT_EQ(st_->recent.size(), 2u);
  EXPECT_EQ(st_->recent[0].ts, now);
}

TEST_F(RouterTest, AMinuteWithoutSamplesWritesNothing) {
  // The fixture's latest alone does not count: nothing was published since, so there is no minute
  // to average and no point is added.
  record_minute(*st_);
  EXPECT_TRUE(st_->recent.empty());
}

namespace {
struct NamesBody {
  std::vector<std::string> names;
};
// Has to be in the same namespace as NamesBody, because the JSON library finds it by
// argument-dependent lookup. at() throws on a missing key and get_to() on a wrong type, and
// json_body answers both with 422.
void from_json(const nlohmann::json& j, NamesBody& b) { j.at("names").get_to(b.names); }
}  // namespace

TEST(JsonBody, RefusalsByContentTypeSyntaxAndShape) {
  // json_body returns either a refusal or the parsed value. The lambda reports a refusal's own
  // status, and uses 200 for a body parsed to exactly ["a"] and -1 for one parsed to something
  // else.
  auto status = [](std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    auto v = json_body<NamesBody>(Request{"POST", "/x", std::move(headers), std::move(body)});
    if (auto* res = std::get_if<Response>(&v)) return res->status;
    return std::get<NamesBody>(v).names == std::vector<std::string>{"a"} ? 200 : -1;
  };
  // A missing content type is refused like a wrong one, with 415. Text that is not JSON gives 400,
  // and valid JSON of the wrong shape gives 422.
  EXPECT_EQ(status({}, R"({"names":["a"]})"), 415);
  EXPECT_EQ(status({{"content-type", "text/plain"}}, R"({"names":["a"]})"), 415);
  EXPECT_EQ(status({{"content-type", "application/json"}}, "{not json"), 400);
  EXPECT_EQ(status({{"content-type", "application/json; charset=utf-8"}}, R"({"names":["a"]})"), 200);
  EXPECT_EQ(status({{"content-type", "application/json"}}, R"({"name":"a"})"), 422);
  EXPECT_EQ(status({{"content-type", "application/json"}}, R"({"names":"a"})"), 422);
}

TEST(Query, DecodingRules) {
  auto q = parse_query("range=7d&foo=%zz&x=a+b", {"range", "x"});
  EXPECT_FALSE(q);  // a broken escape anywhere
  // Names outside the given list are dropped, so a repeated foo is no error although a repeated
  // range would be. The escape check above still applies to them.
  q = parse_query("range=7d&foo=1&foo=2&x=a+b%2Fc", {"range", "x"});
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->at("range"), "7d");
  // In a query "+" means a space and %2F a slash.
  EXPECT_EQ(q->at("x"), "a b/c");
  EXPECT_EQ(q->count("foo"), 0u);
  // The byte FF cannot occur in UTF-8, so the escape is well formed but the decoded value is
  // refused.
  EXPECT_FALSE(parse_query("range=%FF", {"range"}));  // not UTF-8
  EXPECT_EQ(percent_decode("Activity%20Monitor", false), "Activity Monitor");
  // With false as second argument "+" stays a plus sign, unlike in the query above.
  EXPECT_EQ(percent_decode("a+b", false), "a+b");
  // An escape cut off at the end yields no value at all, not the part decoded before it.
  EXPECT_EQ(percent_decode("bad%2", false), std::nullopt);
}

TEST_F(RouterTest, TheMinutePassSavesAChangedExplanationCache) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("kv-minute-" + std::to_string(::getpid()));
  st_->explanations.path = dir / "explanations.json";
  record_minute(*st_);
  EXPECT_FALSE(std::filesystem::exists(st_->explanations.path));  // nothing changed
  // Storing an entry marks the cache as changed, which is what makes the next minute pass write
  // it. The test does not create the directory itself.
  kv::claude_explain::store(st_->explanations, {{"zz", "d"}}, 1.0);
  record_minute(*st_);
  EXPECT_TRUE(std::filesystem::exists(st_->explanations.path));
  // The mark is cleared after the save, so a later pass with no new entry has nothing to write.
  EXPECT_FALSE(st_->explanations.dirty);
  std::filesystem::remove_all(dir);
}

TEST_F(RouterTest, RecommendationsAreCachedByFingerprint) {
  auto snap = *st_->latest;
  // 100 of 1000 used and a process at 9 % give no cause for advice, so the list is empty.
  snap.memory_total = 1000;
  snap.memory_used = 100;
  snap.processes[0].cpu_percent = 9;
  st_->latest = std::make_shared<const kv::collector::SystemSnapshot>(snap);
  // An empty list is recomputed every time.
  EXPECT_EQ(nlohmann::json::parse(send("GET", "/api/recommendations").body)["_version"], 1);
  // _version rises with each computation, so an unchanged number further down means that the
  // cached list answered.
  EXPECT_EQ(nlohmann::json::parse(send("GET", "/api/recommendations").body)["_version"], 2);

  // 850 of 1000 is 85 % in use.
  snap.memory_used = 850;  // memory pressure: a non-empty list
  st_->latest = std::make_shared<const kv::collector::SystemSnapshot>(snap);
  const auto first = nlohmann::json::parse(send("GET", "/api/recommendations").body);
  EXPECT_EQ(first["_version"], 3);
  EXPECT_EQ(first["recommendations"][0]["id"], "memory-pressure");
  EXPECT_EQ(first["savings"]["count"], 1);
  EXPECT_EQ(nlohmann::json::parse(send("GET", "/api/recommendations").body)["_version"], 3);
  snap.processes[0].cpu_percent = 9.5f;  // same bucket
  st_->latest = std::make_shared<const kv::collector::SystemSnapshot>(snap);
  EXPECT_EQ(nlohmann::json::parse(send("GET", "/api/recommendations").body)["_version"], 3);
  // 9 and 9.5 fall in one bucket and 11 in another. Small changes in load thus keep the cached
  // list, and a larger one forces a new computation: version 3 becomes 4.
  snap.processes[0].cpu_percent = 11;  // the next bucket
  st_->latest = std::make_shared<const kv::collector::SystemSnapshot>(snap);
  EXPECT_EQ(nlohmann::json::parse(send("GET", "/api/recommendations").body)["_version"], 4);
  const std::string body = send("GET", "/api/recommendations").body;
  EXPECT_EQ(body.rfind(R"({"_version":4,"recommendations":[{"action":"quit","category":"memory",)", 0), 0u) << body;
  // A missing sample takes precedence over the list already cached.
  st_->latest.reset();
  EXPECT_EQ(send("GET", "/api/recommendations").body, R"({"error":"Collecting data..."})");
}

TEST_F(RouterTest, PatternsBeforeAndAfterTheFirstRun) {
  // Before the first run stats holds just the number of data points. Once a result is stored, the
  // full set of fields is sent, as checked below.
  EXPECT_EQ(send("GET", "/api/patterns").body,
            R"({"generated_at_epoch":0,"patterns":[],"predictions":[],"stats":{"total_data_points":0}})");
  kv::patterns::LearnedPatterns learned;
  learned.patterns.push_back({kv::patterns::PatternType::DayOfWeekPattern, "Lower on Fridays.", 0.6f, "Friday", "Review.",
                              "2026-03-06T10:00:00+00:00"});
  learned.predictions = kv::patterns::predict_slowdowns(learned.patterns, 5);
  learned.stats.total_data_points = 120;
  learned.generated_at_epoch = 1700000000.5;
  {
    // learned is guarded by learned_mu. The block ends before the next request, because a handler
    // taking the same mutex on this thread would otherwise deadlock.
    std::lock_guard lock(st_->learned_mu);
    st_->learned = learned;
  }
  const std::string body = send("GET", "/api/patterns").body;
  EXPECT_EQ(body.rfind(R"({"generated_at_epoch":1700000000.5,"patterns":[{"confidence":0.6000000238418579,)", 0), 0u) << body;
  EXPECT_NE(body.find(R"("predictions":[{"expected_score_drop":10.0,"expected_time":"Today",)"), std::string::npos);
  EXPECT_NE(body.find(R"("stats":{"avg_performance_score":0.0,"days_analyzed":0,)"), std::string::npos);
  // A learned pattern reaches the recommendations.
  kv::patterns::LearnedPatterns leak;
  leak.patterns.push_back({kv::patterns::PatternType::MemoryLeak, "Climbs.", 0.7f, "Extended uptime", "Restart.", ""});
  st_->learned = leak;
  auto snap = *st_->latest;
  snap.memory_total = 1000;
  // At 76 % in use the learned leak leads the list, whereas the 85 % of the caching test put
  // memory-pressure first.
  snap.memory_used = 760;
  st_->latest = std::make_shared<const kv::collector::SystemSnapshot>(snap);
  EXPECT_EQ(nlohmann::json::parse(send("GET", "/api/recommendations").body)["recommendations"][0]["id"], "pattern-memory");
}

TEST_F(RouterTest, TheMinutePassAlsoWritesAPatternSample) {
  const auto dir = std::filesystem::temp_directory_path() / ("kv-minute-sample-" + std::to_string(::getpid()));
  st_->history_dir = dir;
  auto snap = *st_->latest;
  // A current time, because the last check loads only points from the past 86400 seconds.
  snap.timestamp = kv::timeutil::now_epoch();
  snap.processes[0].name = "busy";
  snap.processes[0].cpu_percent = 42;
  // The sample has to go through publish_sample: the minute pass works on published samples, not
  // on a latest that was set directly.
  publish_sample(*st_, snap);
  record_minute(*st_);
  const auto samples = kv::patterns::load_data_points(dir);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].top_process, "busy");
  // 42 is exact as a float, so plain equality survives the trip through the file.
  EXPECT_EQ(samples[0].top_process_cpu, 42.0f);
  EXPECT_GT(samples[0].performance_score, 0.0f);
  EXPECT_EQ(kv::history::load_points(dir, 86400).size(), 1u);  // and the minute point beside it
  std::filesystem::remove_all(dir);
}

// Requests marked cross-site or same-site are refused unless they are a navigation to "/" whose
// destination is not a frame. same-origin, none and a missing Sec-Fetch-Site pass. Values compare
// without case, as the Same-Site and IFrame rows show, and the refusal comes before routing: an
// OPTIONS or a POST gets 403 as well.
TEST_F(RouterTest, CrossSiteRequestsAreRefusedExceptANavigationToThePage) {
  const std::pair<std::string, std::string> host{"host", "127.0.0.1:7575"};
  struct Case {
    const char* method;
    const char* target;
    const char* site;  // nullptr: no Sec-Fetch-Site header
    const char* mode;
    int status;
    const char* dest = nullptr;
  } cases[] = {
      {"GET", "/", "cross-site", "navigate", 200},  // a link to the dashboard opens it
      {"GET", "/", "cross-site", "navigate", 200, "document"},
      // Inside another site's frame the page could be clicked for that site.
      {"GET", "/", "cross-site", "navigate", 403, "iframe"},
      {"GET", "/", "same-site", "navigate", 403, "IFrame"},
      {"GET", "/", "cross-site", "navigate", 403, "frame"},
      {"GET", "/", "cross-site", "navigate", 403, "fencedframe"},
      {"GET", "/", "cross-site", "no-cors", 403, "embed"},
      {"GET", "/", "same-origin", "navigate", 200, "iframe"},  // frame-ancestors decides in the browser
      {"GET", "/", nullptr, nullptr, 200, "iframe"},
      {"GET", "/", "same-site", "navigate", 200},
      {"HEAD", "/", "cross-site", "navigate", 200},
      {"GET", "/", "cross-site", "no-cors", 403},
      {"GET", "/static/js/app.js", "cross-site", "no-cors", 403},
      {"GET", "/api/history?range=30d", "cross-site", "no-cors", 403},
      {"GET", "/api/snapshot", "cross-site", "navigate", 403},  // only the page itself
      {"GET", "/api/snapshot", "Same-Site", "cors", 403},
      {"POST", "/api/explain-deep/x", "cross-site", "no-cors", 403},
      {"OPTIONS", "/api/snapshot", "cross-site", "cors", 403},
      {"GET", "/metrics", "cross-site", "no-cors", 403},
      {"GET", "/api/snapshot", "same-origin", "cors", 200},
      {"GET", "/api/snapshot", "none", "navigate", 200},  // typed into the address bar
      {"GET", "/api/snapshot", nullptr, nullptr, 200},    // curl and scripts
      {"GET", "/metrics", nullptr, nullptr, 200},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers{host};
    // A null field leaves its header out altogether, which is how clients that do not send these
    // headers look to the server.
    if (c.site) headers.emplace_back("sec-fetch-site", c.site);
    if (c.mode) headers.emplace_back("sec-fetch-mode", c.mode);
    if (c.dest) headers.emplace_back("sec-fetch-dest", c.dest);
    EXPECT_EQ(send(c.method, c.target, headers).status, c.status)
        << c.method << " " << c.target << " " << (c.site ? c.site : "-") << " " << (c.dest ? c.dest : "-");
  }
}

// route() settles everything that needs no work, such as the page and unknown paths, and otherwise
// returns a Routed that names the lane. The query matters too: history is Inline for the live
// range, but goes to Requests for 30d, which may need day files.
TEST_F(RouterTest, SlowRoutesGoToTheirLanesAndCheapOnesAreAnsweredInline) {
  struct Case {
    const char* method;
    const char* target;
    std::optional<Lane> lane;  // none: answered by route() itself
  } cases[] = {
      {"GET", "/api/health", Lane::Inline},
      {"GET", "/api/snapshot", Lane::Inline},
      {"GET", "/api/score", Lane::Inline},
      {"GET", "/metrics", Lane::Inline},
      {"GET", "/api/history", Lane::Inline},
      {"GET", "/api/history?range=live", Lane::Inline},
      {"GET", "/api/history?range=30d", Lane::Requests},
      {"GET", "/api/history/process/node", Lane::Requests},
      {"GET", "/api/score/history", Lane::Requests},
      // In-memory work never queues behind a day file.
      {"GET", "/api/explain/node", Lane::Compute},
      {"GET", "/api/recommendations", Lane::Compute},
      {"GET", "/api/patterns", Lane::Compute},
      {"GET", "/api/meeting-mode/status", Lane::Compute},
      {"POST", "/api/explain-batch", Lane::Compute},
      {"GET", "/api/ports", Lane::Ports},
      {"POST", "/api/explain-deep/x", Lane::DeepExplain},
      {"POST", "/api/meeting-mode/enable", Lane::Meeting},
      {"GET", "/", std::nullopt},
      {"GET", "/api/unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    // Calls route() and not handle_request, so the lane can be checked without carrying out the
    // work behind it.
    const auto out = route(Request{c.method, c.target, {{"host", "127.0.0.1:7575"}}, ""}, *st_);
    if (c.lane) {
      // Stops the test first, since std::get on the wrong alternative would throw.
      ASSERT_TRUE(std::holds_alternative<Routed>(out)) << c.target;
      EXPECT_EQ(std::get<Routed>(out).lane, *c.lane) << c.target;
    } else {
      EXPECT_TRUE(std::holds_alternative<Response>(out)) << c.target;
    }
  }
  const Response busy = busy_reply(Lane::DeepExplain);
  EXPECT_EQ(busy.status, 503);
  // The delay is in seconds and depends on the lane: 30 for a deep explanation, 5 for the port
  // list.
  EXPECT_EQ(header(busy, "Retry-After"), "30");
  EXPECT_EQ(busy.content_type, "application/json");
  EXPECT_EQ(header(busy_reply(Lane::Ports), "Retry-After"), "5");
}

TEST(JsonBody, MediaTypesCompareWithoutCase) {
  struct Names {
    std::vector<std::string> names;
  };
  // Letter case, a parameter after the semicolon and a trailing space do not change the media
  // type.
  for (const char* ct : {"APPLICATION/JSON", "Application/Json; charset=UTF-8", "application/json "}) {
    Request r{"POST", "/", {{"content-type", ct}}, R"({"names":[]})"};
    // Generic takes JSON of any shape, so a refusal here could come only from the content type or
    // the syntax.
    const auto out = json_body<kv::json::Generic>(r);
    EXPECT_TRUE(std::holds_alternative<kv::json::Generic>(out)) << ct;
  }
  // A type that merely begins with application/json is a different type and is refused, although
  // the body is valid JSON.
  Request wrong{"POST", "/", {{"content-type", "application/jsonx"}}, "{}"};
  EXPECT_EQ(std::get<Response>(json_body<kv::json::Generic>(wrong)).status, 415);
}
