// The dashboard server over real sockets: a `serve` on a free loopback port, HOME in a
// temporary folder, fake tools first on PATH.
#include "http/support.hpp"

#include "history/history.hpp"
#include "platform/os.hpp"
#include "server/http.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::test::connect_to;
using kv::test::raw_exchange;
using kv::test::Reply;
using Server = kv::test::ServerFixture;

// One server run serves all the checks here, so their order matters: replies collected early are
// checked again for their Date header, the score is read a second time on macOS, and the banner is
// read once the requests are done.
TEST_F(Server, ServesTheApiAndThePage) {
  start();
  const Reply health = request("GET", "/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("content-type"), "application/json");
  const auto h = kv::json::Generic::parse(health.body);
  EXPECT_EQ(h["has_claude"], false);
  EXPECT_EQ(h["status"], "ok");
  EXPECT_EQ(h["version"], "1.5.4");
  EXPECT_EQ(h["os"], kv::platform::current_os() == kv::platform::Os::MacOS ? "macos" : "linux");
  // The server's own cost: a resident size that is plausible for it, CPU as a percent.
  EXPECT_GT(h["self_resident_bytes"].get<std::uint64_t>(), 1u << 20);
  // The two bounds are 1 MiB and 1 GiB, which also catches a wrong unit: a 20 MiB server reported
  // in KiB would give 20480 and fall under the lower one.
  EXPECT_LT(h["self_resident_bytes"].get<std::uint64_t>(), 1u << 30);
  EXPECT_GE(h["self_cpu_percent"].get<double>(), 0.0);

  const Reply snap = request("GET", "/api/snapshot");
  ASSERT_EQ(snap.status, 200);
  const auto j = kv::json::Generic::parse(snap.body);
  EXPECT_GT(j["processes"].size(), 1u);
  // Keys sorted by bytes; the battery fields lead (from pmset on macOS, sysfs on Linux).
  EXPECT_EQ(snap.body.rfind(R"({"battery_charging":)", 0), 0u);
  // find returns npos, the largest size_t, when the battery key is missing, so an absent key fails
  // this comparison as well as a misplaced one.
  EXPECT_LT(snap.body.find(R"("battery_percent":)"), snap.body.find(R"("cpu_count":)"));
  // Keys inside each process come out sorted as well.
  EXPECT_EQ(snap.body.find(R"({"children_count":)"), snap.body.find(R"("processes":[)") + 13);

  // Not const, because the macOS loop further down asks for the score again until the disk reading
  // shows up.
  Reply score = request("GET", "/api/score");
  EXPECT_EQ(score.body.rfind(R"({"overall":)", 0), 0u);

  const Reply page = request("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("/static/js/app.js"), std::string::npos);
  const Reply head = request("HEAD", "/static/js/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // HEAD has to announce the length that GET would send although its own body is empty, so the
  // expected value comes from a real GET of the same path.
  EXPECT_EQ(head.header("content-length"), std::to_string(request("GET", "/static/js/app.js").body.size()));

  EXPECT_EQ(request("GET", "/api/unknown").status, 404);
  // An unknown path gets a bare status with no JSON error object.
  EXPECT_TRUE(request("GET", "/api/unknown").body.empty());
  const Reply wrong_method = request("POST", "/api/snapshot");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.header("allow"), "GET, HEAD");
  // "%zz" is no valid percent escape; the request is refused instead of falling back to a default
  // range.
  EXPECT_EQ(request("GET", "/api/history?range=%zz").status, 400);
  // Every reply says when it was made, errors included.
  for (const Reply& r : {health, page, head, wrong_method}) {
    // The replies were collected before this loop and the clock has moved on since, so the header
    // may lag by up to two seconds: a reply made at second 100 and checked at second 102 matches
    // now - 2.
    const std::string date = r.header("date");
    const auto now = std::time(nullptr);
    EXPECT_TRUE(date == kv::server::http_date(now) || date == kv::server::http_date(now - 1) ||
                date == kv::server::http_date(now - 2))
        << date;
  }
  // The page cannot be framed by anyone, and another site's frame is not even served.
  EXPECT_EQ(page.header("content-security-policy"), "frame-ancestors 'none'");
  EXPECT_EQ(page.header("x-frame-options"), "DENY");
  // A cross-site navigation is allowed when it opens the page at top level; the iframe destination
  // is what turns this one into a 403.
  EXPECT_EQ(request("GET", "/", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n").status, 403);
  EXPECT_EQ(request("GET", "/index.html").status, 404);

  // The disk tool starts with the server, and its first reading comes an interval later (the
  // fake iostat's two disks at 0.75 and 1.25 MiB/s on macOS).
  if (kv::platform::current_os() == kv::platform::Os::MacOS) {
    // The rates of both disks are added up: 0.75 + 1.25 = 2.0.
    constexpr std::string_view io = R"("details":"I/O: 2.0 MiB/s now")";
    // Polls until the text appears or ten seconds are over. The first pass tests the score fetched
    // earlier, so nothing is requested again if the reading was already there; on a timeout the
    // last body reaches the expectation below and is printed.
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         score.body.find(io) == std::string::npos && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
      score = request("GET", "/api/score");
    }
    EXPECT_NE(score.body.find(io), std::string::npos) << score.body;
  }

  // The banner names the address, and the browser is opened on it.
  const std::string banner = child_->out();
  EXPECT_NE(banner.find("Dashboard  http://127.0.0.1:" + std::to_string(port_)), std::string::npos);
  EXPECT_NE(banner.find("Not found"), std::string::npos);
  // Every row of the box ends at its right border, long address or not.
  std::size_t rows = 0, width = 0;
  // Walks the banner line by line: end is the next newline and at moves just past it. Text after
  // the last newline is not looked at.
  for (std::size_t at = 0, end; (end = banner.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = banner.substr(at, end - at);
    // Only lines that begin with two spaces and a left-hand box character are rows of the box; the
    // rest of the output is skipped.
    if (line.rfind("  │", 0) != 0 && line.rfind("  ╭", 0) != 0 && line.rfind("  ╰", 0) != 0) continue;
    // Columns are compared, not bytes: a box character takes three bytes in UTF-8 but one column
    // on screen. The first row sets the width that the others must match.
    const std::size_t w = kv::text::display_width(line);
    if (rows++ == 0) width = w;
    EXPECT_EQ(w, width) << line;
    EXPECT_TRUE(line.ends_with("│") || line.ends_with("╮") || line.ends_with("╯")) << line;
  }
  // Without this count, a banner with no box at all would pass, since the loop would have compared
  // nothing.
  EXPECT_EQ(rows, 11u) << banner;
  const std::string opened = home_.opener() + " http://127.0.0.1:" + std::to_string(port_) + "\n";
  EXPECT_NE(home_.tool_log_with(opened).find(opened), std::string::npos);
}

// The refusals are tried on routes that answer normally elsewhere, so the status shows which check
// stopped the request. A plain POST to /api/snapshot gives 405; a 403 or 413 for it means that
// origin and size are judged before the method.
TEST_F(Server, RefusesForeignHostsOriginsAndOversizedBodies) {
  start();
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(request("GET", "/api/health", "Origin: " + own + "\r\n").header("access-control-allow-origin"), own);
  EXPECT_EQ(request("GET", "/api/health", "Origin: http://localhost:" + std::to_string(port_) + "\r\n")
                .headers.count("access-control-allow-origin"),
            0u);
  const Reply pre = request("OPTIONS", "/api/snapshot",
                            "Origin: " + own + "\r\nAccess-Control-Request-Method: POST\r\n"
                            "Access-Control-Request-Headers: content-type\r\n");
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("access-control-allow-origin"), own);

  // A rebinding page reaches us under its own name.
  const Reply rebound = raw_exchange(port_, "GET /api/snapshot HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) +
                                            "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body.find("processes"), std::string::npos);
  // No Host header at all is a malformed HTTP/1.1 request, hence 400, while a well-formed but
  // foreign name gets 403.
  EXPECT_EQ(raw_exchange(port_, "GET /api/health HTTP/1.1\r\nConnection: close\r\n\r\n").status, 400);

  // Each of the two headers is enough by itself for a refusal, so they are sent in separate
  // requests.
  EXPECT_EQ(request("POST", "/api/snapshot", "Origin: https://evil.example\r\n").status, 403);
  EXPECT_EQ(request("POST", "/api/snapshot", "Sec-Fetch-Site: cross-site\r\n").status, 403);

  const Reply huge = request("POST", "/api/snapshot", "Content-Type: application/json\r\n", std::string(100000, 'x'));
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(request("GET", "/api/health").status, 200);  // still serving
}

TEST_F(Server, AnswersDayRangesFromDayFiles) {
  // Points over the last three days, as a previous run would have left them.
  const fs::path dir = home_.data_dir() / "history";
  fs::create_directories(dir);
  const double now = kv::timeutil::now_epoch();
  for (int d = 0; d < 3; ++d) {
    // One file per day, named from the same time of day d days back: d = 0 is today, d = 2 the day
    // before yesterday.
    std::ofstream f(dir / kv::history::day_file_name(static_cast<std::time_t>(now) - d * 86400));
    for (int m = 1; m <= 5; ++m) {
      kv::history::AggPoint p;
      // Points lie 10 to 50 minutes before that time of day. The oldest, d = 2 and m = 5, is 48 h
      // 50 min old and still inside a three-day range.
      p.ts = now - d * 86400 - m * 600;
      p.cpu = 20;
      p.mem = 40;
      p.mem_used = 2ULL << 30;
      p.mem_total = 8ULL << 30;
      p.procs = {{kv::history::Name::of("node"), 12.5f, 1ULL << 30}};
      f << kv::history::serialize_point(p) << "\n";
    }
    // A line that does not parse may cost only itself: the counts below expect all five points of
    // each file.
    f << "garbage\n";
  }
  start();
  const auto three = kv::json::Generic::parse(request("GET", "/api/history?range=3d").body);
  // Points ten minutes apart never share a three-minute bucket, so none are merged and 3 days x 5
  // points = 15 come back.
  EXPECT_EQ(three["points"].size(), 15u);  // 10-minute spacing, 3-minute buckets
  EXPECT_EQ(three["summary"]["top_cpu_app"], "node");
  EXPECT_EQ(three["top_apps"], (kv::json::Generic{"node"}));
  const auto one = kv::json::Generic::parse(request("GET", "/api/history?range=2d").body);
  // Only today's five are left: the next newest point, d = 1 and m = 1, is 24 h 10 min old.
  EXPECT_EQ(one["points"].size(), 5u);  // "2d" is one day
  // The lookup ignores case, while the reply repeats the name as it was asked for. Each stored
  // point holds 1 << 30 bytes for node, which makes the peak exactly 1.0 GiB.
  const auto proc = kv::json::Generic::parse(request("GET", "/api/history/process/NODE?range=7d").body);
  EXPECT_EQ(proc["name"], "NODE");
  EXPECT_EQ(proc["points"].size(), 15u);
  EXPECT_DOUBLE_EQ(proc["peak_memory_gib"].get<double>(), 1.0);
  // The live range is a bare array, unlike the day ranges, which wrap their points in an object
  // with a summary.
  EXPECT_TRUE(kv::json::Generic::parse(request("GET", "/api/history?range=live").body).is_array());
}

// The port is occupied before the server starts, and the whole error text is compared, so a change
// in its wording or spacing has to be made here too.
TEST_F(Server, BindFailureNamesThePortAndExitsWithOne) {
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  // Run as a Child of its own, because this server is expected to end by itself and its exit
  // status is what counts.
  kv::test::Child child(home_, {"serve", "--port", std::to_string(port_)});
  EXPECT_EQ(child.wait(), 1);
  // The blocker may be closed only after the child has ended; earlier, the port could come free in
  // time for the bind to succeed.
  close(blocker);
  const std::string p = std::to_string(port_);
  EXPECT_EQ(child.err(), "\n  Error: Could not start server on port " + p + ".\n\n  Port " + p +
                             " is already in use. Try one of:\n    kestoravin serve --port 7576\n    lsof -i :" + p +
                             " | grep LISTEN    (to see what's using it)\n\n");
  EXPECT_NE(child.out().find("Press Ctrl+C to stop."), std::string::npos);  // banner first
  // The browser is opened before the bind is tried, so the call is logged even though this server
  // never listens. The --no-open test relies on the same order.
  const std::string opened = home_.opener() + " http://127.0.0.1:" + p;
  EXPECT_NE(home_.tool_log_with(opened).find(opened), std::string::npos);
}

// Uses the server's own port number on ::1, so a successful connect would mean that it listens on
// more than 127.0.0.1.
TEST_F(Server, ListensOnIpv4LoopbackOnly) {
  start();
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port_);
  a.sin6_addr = in6addr_loopback;
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
}

TEST_F(Server, ReportsTheClaudeToolWhenItIsOnThePath) {
  const fs::path bin = home_.dir() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "claude") << "#!/bin/sh\nexit 0\n";
  fs::permissions(bin / "claude", fs::perms::owner_all);
  // The entry is changed in place through the reference, and substr(5) drops the old "PATH=" so
  // that the new folder comes first. This has to happen before start(), which launches the server
  // with this environment.
  for (auto& e : home_.env())
    if (e.rfind("PATH=", 0) == 0) e = "PATH=" + bin.string() + ":" + e.substr(5);
  start();
  EXPECT_EQ(kv::json::Generic::parse(request("GET", "/api/health").body)["has_claude"], true);
  EXPECT_NE(child_->out().find("Available"), std::string::npos);
}

TEST_F(Server, ExplanationsWithoutTheClaudeTool) {
  start();
  // A catalogue entry on every system.
  const auto known = kv::json::Generic::parse(request("GET", "/api/explain/node").body);
  EXPECT_EQ(known["name"], "Node.js");
  EXPECT_EQ(known["source"], "knowledge_base");
  const Reply unknown = request("GET", "/api/explain/zz-mystery");
  // rfind with position 0 can match only at the very beginning, so this is a prefix check that
  // pins the key order too.
  EXPECT_EQ(unknown.body.rfind(R"({"category":"Unknown","description":"This process isn't in our database yet.",)", 0), 0u);
  const Reply deep = request("POST", "/api/explain-deep/zz-mystery");
  EXPECT_EQ(deep.status, 503);
  EXPECT_EQ(deep.body, R"({"error":"Claude CLI not available","message":"Install Claude Code CLI to use deep analysis."})");

  const std::string json = "Content-Type: application/json\r\n";
  // Three refusals from three stages: no JSON media type is 415, sound JSON without "names" is
  // 422, and text that is not JSON is 400.
  EXPECT_EQ(request("POST", "/api/explain-batch", "", R"({"names":["a"]})").status, 415);
  EXPECT_EQ(request("POST", "/api/explain-batch", json, R"({"name":"a"})").status, 422);
  EXPECT_EQ(request("POST", "/api/explain-batch", json, "{nope").status, 400);
  const Reply batch = request("POST", "/api/explain-batch", json, R"({"names":["node","zz-mystery"]})");
  EXPECT_EQ(batch.status, 200);
  const auto b = kv::json::Generic::parse(batch.body);
  EXPECT_EQ(b["descriptions"]["node"], "Node.js JavaScript runtime. Could be a dev server, build tool, or application.");
  EXPECT_EQ(b["unknown"], (kv::json::Generic{"zz-mystery"}));
  // Checked last so that it covers every request above: none of them may have tried to run claude.
  EXPECT_EQ(home_.tool_log().find("claude"), std::string::npos);
}

TEST_F(Server, DeepExplanationsAreCachedAndSaved) {
  for (auto& e : home_.env())
    if (e.rfind("PATH=", 0) == 0) e = "PATH=" + std::string(KV_FIXTURES) + "/claude-bin:" + e.substr(5);
  // An earlier run's cache is loaded at start-up.
  fs::create_directories(home_.data_dir());
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // server reads it at start-up.
  std::ofstream(home_.data_dir() / "explanations.json")
      << R"({"zz-old": {"description": "Remembered.", "source": "claude", "ts": 1.0}})";
  start();
  EXPECT_EQ(kv::json::Generic::parse(request("GET", "/api/explain/zz-old").body)["description"], "Remembered.");

  // The escaped space is decoded before use: the reply, the cache and the prompt all carry "zz
  // mystery".
  const Reply deep = request("POST", "/api/explain-deep/zz%20mystery");
  ASSERT_EQ(deep.status, 200) << deep.body;
  EXPECT_EQ(deep.body, R"({"explanation":"It is a test daemon that does test things.","name":"zz mystery","source":"claude"})");
  // The deep answer now replaces the generic text for this name, marked "cached"; the category
  // stays Unknown because the answer supplies only a description.
  const auto cached = kv::json::Generic::parse(request("GET", "/api/explain/zz%20mystery").body);
  EXPECT_EQ(cached["source"], "cached");
  EXPECT_EQ(cached["description"], "It is a test daemon that does test things.");
  EXPECT_EQ(cached["category"], "Unknown");
  EXPECT_NE(home_.tool_log().find("claude [--print] [--model] [haiku] [Explain the macOS process 'zz mystery': "),
            std::string::npos);

  const std::string json = "Content-Type: application/json\r\n";
  // The batch route reads the same cache, so a name explained a moment ago has a description while
  // one never asked about is listed as unknown.
  const auto b = kv::json::Generic::parse(request("POST", "/api/explain-batch", json, R"({"names":["zz mystery","zz-new"]})").body);
  EXPECT_EQ(b["descriptions"]["zz mystery"], "It is a test daemon that does test things.");
  EXPECT_EQ(b["unknown"], (kv::json::Generic{"zz-new"}));
}

// A huge answer is cut to a few KiB before it is kept, so the saved cache stays small and is
// still there after a restart.
TEST_F(Server, AnOversizedAnswerIsCutAndSurvivesARestart) {
  for (auto& e : home_.env())
    if (e.rfind("PATH=", 0) == 0) e = "PATH=" + std::string(KV_FIXTURES) + "/claude-bin:" + e.substr(5);
  home_.env().push_back("KV_FAKE_CLAUDE=huge");
  // Shortens the minute pass to half a second, so that the save happens while the test is waiting.
  start({"--test-minute-ms", "500"});
  const Reply deep = request("POST", "/api/explain-deep/zz-big");
  ASSERT_EQ(deep.status, 200) << deep.body;
  const std::string text = kv::json::Generic::parse(deep.body)["explanation"];
  // The limit covers the shortening notice as well as the text kept before it.
  EXPECT_LE(text.size(), 4096u);
  EXPECT_EQ(text.rfind("Paragraph 0: ", 0), 0u);
  EXPECT_NE(text.find("\n\n[Answer shortened: Claude wrote "), std::string::npos) << text.substr(text.size() - 80);
  // The minute pass saves the cache; the next server loads it.
  const fs::path saved = home_.data_dir() / "explanations.json";
  // Waits at most 100 x 100 ms = 10 s for the file to appear.
  for (int i = 0; i < 100 && !fs::exists(saved); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(saved));
  EXPECT_LT(fs::file_size(saved), 16u * 1024);
  child_->interrupt();
  // The first server is ended and its handle dropped before start() runs another with the same
  // data folder and port.
  child_.reset();
  start();
  const auto cached = kv::json::Generic::parse(request("GET", "/api/explain/zz-big").body);
  EXPECT_EQ(cached["source"], "cached");
  // Compared with the first run's reply, which shows that the shortened text is what was saved,
  // and that loading does not change it.
  EXPECT_EQ(cached["description"], text);
}

// A runaway answer is stopped after 64 KiB: the server never holds the rest.
TEST_F(Server, AFloodingAnswerIsStoppedAndTheServerStaysSmall) {
  prepend_path(fs::path(KV_FIXTURES) / "claude-bin");
  home_.env().push_back("KV_FAKE_CLAUDE=flood");  // 50 MB
  start();
  const auto health = kv::json::Generic::parse(request("GET", "/api/health").body);
  // The server reports its own pid, which leads to its status file in /proc; the file is read
  // after the flood, when the peak has been reached.
  const std::string status = "/proc/" + std::to_string(health["server_pid"].get<int>()) + "/status";
  const auto t0 = std::chrono::steady_clock::now();
  const Reply deep = request("POST", "/api/explain-deep/zz-flood");
  ASSERT_EQ(deep.status, 200) << deep.body;
  const std::string text = kv::json::Generic::parse(deep.body)["explanation"];
  EXPECT_EQ(text.rfind("Paragraph 0: it starts well.", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find("[Answer shortened: Claude wrote more than 64 KiB and was stopped.]"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // not after reading all 50 MB
  // Peak resident memory of the whole run so far.
  const std::string st = kv::test::slurp(status);
  const auto at = st.find("VmHWM:");
  ASSERT_NE(at, std::string::npos) << st;
  // The 6 skips "VmHWM:"; strtol then passes over the blanks and stops before the unit. The value
  // is in KiB, so the limit below is 64 MiB.
  const long kib = std::strtol(st.c_str() + at + 6, nullptr, 10);
  EXPECT_LT(kib, 64 * 1024) << st.substr(at, 40);
}

TEST_F(Server, DeepExplanationFailuresAreJsonErrors) {
  for (auto& e : home_.env())
    if (e.rfind("PATH=", 0) == 0) e = "PATH=" + std::string(KV_FIXTURES) + "/claude-bin:" + e.substr(5);
  home_.env().push_back("KV_FAKE_CLAUDE=fail");
  start();
  const Reply r = request("POST", "/api/explain-deep/zz");
  EXPECT_EQ(r.status, 500);
  // In this raw string \n is a backslash and an n: the line end of the tool's error message
  // arrives escaped inside the JSON.
  EXPECT_EQ(r.body, R"({"error":"Claude CLI error: rate limited\n"})");
}

TEST_F(Server, PortsEndpointListsTheServersOwnPort) {
  start();
  const Reply r = request("GET", "/api/ports");
  ASSERT_EQ(r.status, 200);
  const auto ports = kv::json::Generic::parse(r.body);
  // Set only by an entry with the server's port, and then only true if the process name and
  // address fit as well; a listing without that port leaves it false.
  bool found = false;
  for (const auto& p : ports)
    if (p["port"] == port_) found = p["process_name"] == "kestoravin" && p["local_address"] == "127.0.0.1:" + std::to_string(port_);
  EXPECT_TRUE(found) << r.body;
}

TEST_F(Server, MeetingModeEndpoints) {
  home_.env().push_back("KV_FAKE_UID=501");
  const fs::path ps = home_.dir() / "ps.txt";
  // Both processes belong to the faked user 501, so ownership alone does not decide who is paused:
  // Slack is, Finder is not. RSS is in KiB, so Slack's 2048 becomes 2.0 MB.
  std::ofstream(ps) << "  PID UID %CPU RSS COMM\n  300 501 2.5 2048 Slack\n  301 501 1.0 1024 Finder\n";
  home_.env().push_back("KV_FAKE_PS_FILE=" + ps.string());
  start();
  EXPECT_EQ(request("GET", "/api/meeting-mode/status").body,
            R"({"auto_restore_minutes":60,"enabled":false,"enabled_since":null,"paused_names":[],"paused_pids":[]})");
  const Reply on = request("POST", "/api/meeting-mode/enable");
  EXPECT_EQ(on.status, 200);
  // The savings are Slack's alone; with Finder counted they would be 3.5 and 3.0.
  EXPECT_EQ(on.body, R"({"estimated_cpu_savings":2.5,"estimated_memory_savings_mb":2.0,"paused_count":1,)"
                     R"("paused_processes":[{"cpu_percent":2.5,"memory_mb":2.0,"name":"Slack","pid":300}],"success":true})");
  // A second enable is refused and must leave the first one's state alone, which the status
  // request after it confirms.
  const Reply again = request("POST", "/api/meeting-mode/enable");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"error":"Meeting mode is already enabled","success":false})");
  const auto status = kv::json::Generic::parse(request("GET", "/api/meeting-mode/status").body);
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["paused_names"], (kv::json::Generic{"Slack"}));
  // Whole minutes left, rounded down: a moment after enabling, slightly less than 60 remain, which
  // gives 59.
  EXPECT_EQ(status["auto_restore_minutes"], 59);
  EXPECT_EQ(request("POST", "/api/meeting-mode/disable").body, R"({"failed_count":0,"restored_count":1,"success":true})");
  // With nothing left to restore, a repeated disable is an error, just like a repeated enable.
  EXPECT_EQ(request("POST", "/api/meeting-mode/disable").status, 400);
  // Pausing and resuming go through the kill command, so the log shows that the process stopped is
  // also the one continued.
  EXPECT_NE(home_.tool_log().find("kill -STOP 300\n"), std::string::npos);
  EXPECT_NE(home_.tool_log().find("kill -CONT 300\n"), std::string::npos);
}
