// startup, profile, alerts and schedule end to end, with fake launchctl/id on PATH, launch
// folders and data under a temporary HOME, and a webhook receiver on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/process_tree.hpp"
#include "support/cli_fixture.hpp"

namespace fs = std::filesystem;

namespace {

// Each test runs the command-line program in a home directory of its own and compares exit status,
// printed text and saved files with exact expectations. Input is planted first, through plist(),
// file() and set_env(). Then run() starts the program, and its output, the stores under data_dir()
// and tool_log() show what it did. The home lasts for the whole test, so later runs build on what
// earlier ones saved and their order matters. Where the program has to send a request, a Receiver
// accepts it on a background thread and keeps the text for the test to inspect.
class Config : public Cli {
 protected:
  // The label serves as both file name and Label key. Label and body go in unescaped, so the body
  // must itself be valid plist keys and values; an empty one leaves a job with nothing but its
  // label.
  void plist(const std::string& label, const std::string& body) {
    const fs::path dir = home_.dir() / "Library/LaunchAgents";
    fs::create_directories(dir);
    std::ofstream(dir / (label + ".plist")) << "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>Label</key><string>"
                                            << label << "</string>" << body << "</dict></plist>\n";
  }
  // Returns the full path so that a call can be placed straight into an environment setting, as
  // the launchctl list does below.
  std::string file(const std::string& name, const std::string& text) {
    const fs::path p = home_.dir() / name;
    std::ofstream(p) << text;
    return p.string();
  }
};

// Answers one HTTP request on 127.0.0.1 with a fixed status and body, or never answers.
class Receiver {
 public:
  // No port is set, so the zeroed address makes the kernel choose a free one and tests never
  // compete for a fixed number. getsockname then reads back the choice for url(). Listening starts
  // before the constructor returns, so a client may connect at once, even before the thread
  // reaches accept.
  Receiver(int status, std::string body, bool answer = true) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the constructor body, when every member is already initialised. That matters
    // because request_ and stop_ are declared after thread_ and the thread uses both.
    thread_ = std::thread([this, status, body = std::move(body), answer] {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (true) {
        // One recv may return only part of a request, so the text is gathered until the blank line
        // and the announced body are both there. With the blank line at offset 120 and a
        // Content-Length of 50, reading stops at 120 + 4 + 50 = 174 bytes.
        const auto head = req.find("\r\n\r\n");
        if (head != std::string::npos) {
          const auto cl = req.find("Content-Length: ");
          // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after
          // the digits. A request without that header counts as having no body.
          const std::size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
          if (req.size() >= head + 4 + want) break;
        }
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        // A client that closes early or a failed read ends the loop, and what had arrived by then
        // is still kept.
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // Stored before the answer goes out, so that the request is in place by the time the program
      // has its response and run() returns to the test.
      request_ = req;
      // Without an answer the connection is held open until the destructor sets stop_. Closing it
      // here would give the client an immediate end of stream instead of a wait.
      if (answer) {
        const std::string res = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
        send(c, res.data(), res.size(), MSG_NOSIGNAL);
      } else {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      close(c);
    });
  }
  // stop_ has to be set before the join, or a silent receiver would loop forever. It looks at the
  // flag every 50 ms, so the join can take about that long.
  ~Receiver() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  // Needs a request whose headers arrived completely, since the body is taken from 4 characters
  // past the start of the blank line.
  std::string body() const { return request_.substr(request_.find("\r\n\r\n") + 4); }
  const std::string& request() const { return request_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
  std::atomic<bool> stop_{false};
};

}  // namespace

TEST_F(Config, StartupListEnableDisable) {
  KV_TAKE_MACOS_PATHS();
  // In neither the launchctl list nor the enabled labels set below, so this is the job shown as
  // disabled.
  plist("com.example.sync.worker", "");
  plist("com.docker.agent",
        "<key>ProgramArguments</key><array><string>/usr/local/bin/node</string></array>");
  plist("us.zoom.ZoomDaemon", "<key>Program</key><string>/Applications/zoom.us.app/Zoom</string>");
  plist("com.apple.hidden", "");
  // Lacks the .plist extension and must not count as a job: the summary below still totals 4.
  std::ofstream(home_.dir() / "Library/LaunchAgents/notes.txt") << "not a job";
  set_env("KV_FAKE_UID=502");
  // One label with a PID makes agent running, while Zoom is named only in the enabled list. With
  // worker in neither, the three states each have one example.
  set_env("KV_FAKE_LAUNCHCTL_LIST=" + file("list.txt", "PID\tStatus\tLabel\n123\t0\tcom.docker.agent\n"));
  set_env("KV_FAKE_LAUNCHCTL_ENABLED=com.docker.agent,us.zoom.ZoomDaemon");

  // The expected rows come by falling impact, 55, 25 and 20 %, not by label or state.
  const auto list = run({"startup", "list"});
  ASSERT_EQ(list.status, 0);
  // Running, enabled and disabled read apart without colour (this is a pipe).
  EXPECT_NE(list.out.find("  ● agent                               55%  Runs node\n"
                          "  - worker                              25%  worker service\n"
                          "  ○ Zoom                                20%  Zoom meeting service\n"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("  Legend: ● Running  ○ Enabled  - Disabled\n"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("hidden"), std::string::npos);  // a low-impact Apple job needs --all
  EXPECT_NE(run({"startup", "list", "--all"}).out.find("hidden"), std::string::npos);
  // The user id in the launchctl target is the 502 that the fake id reports.
  EXPECT_NE(tool_log().find("launchctl print gui/502/com.docker.agent\n"), std::string::npos);

  const auto disable = run({"startup", "disable", "com.docker.agent"});
  EXPECT_EQ(disable.out, "\n  ✓ Disabled agent\n\n");
  const std::string agent = (home_.dir() / "Library/LaunchAgents/com.docker.agent.plist").string();
  const std::string log = tool_log();
  ASSERT_NE(log.find("launchctl unload " + agent + "\n"), std::string::npos) << log;  // it was running
  EXPECT_LT(log.find("launchctl unload " + agent + "\n"), log.find("launchctl disable gui/502/com.docker.agent\n"));

  // A launchctl complaint about a missing process does not count as a failure to disable, so
  // success is still printed.
  set_env("KV_FAKE_LAUNCHCTL_DISABLE_ERR=Could not disable: No such process");
  EXPECT_EQ(run({"startup", "disable", "us.zoom.ZoomDaemon"}).out, "\n  ✓ Disabled Zoom\n\n");
  const auto missing = run({"startup", "enable", "com.nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "  ✗ Startup item 'com.nope' not found\n");
  EXPECT_EQ(run({"startup", "enable", "com.example.sync.worker"}).out, "\n  ✓ Enabled worker\n\n");

  // The counts follow the fake launchctl's fixed answers, two enabled labels and one PID, so the
  // enable and disable runs above do not change them.
  const auto summary = run({"startup", "summary"});
  EXPECT_NE(summary.out.find("  Total items:     4\n  Enabled:         2\n  Currently running: 1\n  User agents:     4\n"),
            std::string::npos)
      << summary.out;
  // worker has 25 % impact, more than Zoom, but is already disabled and so must not appear between
  // the two.
  EXPECT_NE(summary.out.find("  High-impact items you can disable:\n    • agent (55% impact) - Runs node\n"
                             "    • Zoom (20% impact) - Zoom meeting service\n"),
            std::string::npos);
}

TEST_F(Config, Profiles) {
  const auto fresh = run({"profile", "list"});
  EXPECT_EQ(fresh.out,
            "\n  Developer Profiles\n  ─────────────────\n\n    react-node      React/Node Development (built-in)\n"
            "    ios-xcode       iOS/Xcode Development (built-in)\n    data-science    Data Science (Python/Jupyter) (built-in)\n"
            "    general         General Development (built-in)\n    creative        Creative (Photo/Video) (built-in)\n\n");
  EXPECT_FALSE(fs::exists(home_.data_dir() / "profiles.json"));  // listing writes nothing

  // The two lists pin down different details of splitting: spaces around a name are trimmed,
  // giving "node" and "vite", while the gap in "a,,b" is kept as an empty entry.
  EXPECT_EQ(run({"profile", "create", "web", "--name", "Web", "--priority", " node , vite ", "-k", "a,,b"}).out,
            "\n  ✓ Created profile: Web\n\n");
  const auto exported = kv::json::Record::parse(run({"profile", "export", "web"}).out);
  EXPECT_EQ(exported["priority_processes"], (kv::json::Record{"node", "vite"}));
  EXPECT_EQ(exported["auto_kill_processes"], (kv::json::Record{"a", "", "b"}));
  // The first 19 characters are the date and time to the second. What follows must end in 0, as a
  // numeric UTC offset does and a "Z" would not.
  EXPECT_EQ(exported["created_at"].get<std::string>().substr(19).back(), '0');  // "+00:00"
  // Built-in ids are taken from the start, although no file stores them yet.
  const auto dup = run({"profile", "create", "general", "-n", "Mine"});
  EXPECT_EQ(dup.status, 1);
  EXPECT_EQ(dup.err, "  ✗ Profile 'general' already exists\n");

  EXPECT_EQ(run({"profile", "activate", "web"}).out,
            "\n  ✓ Activated profile: Web\n\n  Priority processes:\n    • node\n    • vite\n"
            "  Auto-kill when idle:\n    • a\n    • \n    • b\n\n");
  EXPECT_NE(run({"profile", "list"}).out.find("  ● web             Web\n"), std::string::npos);
  const auto status = run({"profile", "status"});
  EXPECT_NE(status.out.find("  Active Profile: Web\n\n"), std::string::npos);
  EXPECT_EQ(status.out.find("● \n"), std::string::npos) << status.out;  // an empty entry names nothing
  // "a" is an auto-kill entry of the active profile. With exact matching it must equal a whole
  // program name; under the other rule it does match something running, and the line shows the
  // entry's own text.
  if (kv::platform::list_matching() == kv::platform::ListMatching::Exact)
    EXPECT_EQ(status.out.find("Killable processes running"), std::string::npos) << status.out;  // no program is named "a"
  else
    EXPECT_NE(status.out.find("  Killable processes running:\n    ● a\n"), std::string::npos) << status.out;

  // Deletion reports the id, "web", where create and activate print the name, "Web". As the
  // profile was active, active_profile must become null too, or the store would point at a profile
  // that is gone.
  EXPECT_EQ(run({"profile", "delete", "web"}).out, "\n  ✓ Deleted profile: web\n\n");
  EXPECT_TRUE(kv::json::Record::parse(kv::test::slurp(home_.data_dir() / "profiles.json"))["active_profile"].is_null());
  EXPECT_EQ(run({"profile", "delete", "general"}).err, "  ✗ Cannot delete built-in profiles\n");
  // An id's control characters never reach the terminal, on the way in or out.
  ASSERT_EQ(run({"profile", "create", "x\x1b[2Jy", "-n", "Esc"}).status, 0);
  // Only the escape character turns into "?"; the printable "[2Jy" after it stays. The id still
  // matches the stored one, so the replacement affects display and not lookup.
  EXPECT_EQ(run({"profile", "delete", "x\x1b[2Jy"}).out, "\n  ✓ Deleted profile: x?[2Jy\n\n");
  EXPECT_EQ(run({"profile", "activate", "nope"}).err, "  ✗ Profile 'nope' not found\n");
  // Nothing is active any more at this point, and deactivating still reports success.
  EXPECT_EQ(run({"profile", "deactivate"}).out, "\n  ✓ Profile deactivated\n\n");
}

TEST_F(Config, AlertsConfigurationAndValidation) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"alerts", "add", "x", "-w", "teams", "ftp://x"}, "Unknown webhook type: teams"},  // kind is checked first
      {{"alerts", "add", "x", "HTTPS://x", "-t", "101"}, "URL must start with http:// or https://"},
      {{"alerts", "add", "x", "http://", "-t", "101"}, "Threshold must be 0-100"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("  ✗ ") + c.error + "\n");
  }
  EXPECT_FALSE(fs::exists(home_.data_dir() / "alerts.json"));

  EXPECT_EQ(run({"alerts", "add", "team", "-w", "SLACK", "https://hooks.example.invalid/services/T000/B000/abcdefghijkl"}).out,
            "\n  ✓ Added webhook: team\n    Type: slack\n    Threshold: 60 (alert when score drops below)\n\n");
  // A second webhook may share the name, and 100 is the highest threshold accepted. The type
  // "webhook" is stored as Generic, just as "SLACK" above is stored as Slack.
  EXPECT_EQ(run({"alerts", "add", "team", "http://", "-w", "webhook", "-t", "100"}).status, 0);
  const auto config = kv::json::Record::parse(kv::test::slurp(home_.data_dir() / "alerts.json"));
  EXPECT_EQ(config["webhooks"][0]["webhook_type"], "Slack");
  EXPECT_EQ(config["webhooks"][1]["webhook_type"], "Generic");
  EXPECT_EQ(config["webhooks"][0]["id"].get<std::string>().rfind("wh_", 0), 0u);
  // The file holds secrets in its URLs: only its owner may read it.
  EXPECT_EQ(fs::status(home_.data_dir() / "alerts.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Two webhooks are called team, and a name reaches the first: the list below shows the Slack one
  // off and the generic one still on.
  EXPECT_EQ(run({"alerts", "toggle", "team", "--enable", "false"}).out, "\n  ✓ Webhook team disabled\n\n");
  // The long URL is cut to its first 40 characters, which keeps the token at its end off the
  // screen.
  EXPECT_EQ(run({"alerts", "list"}).out,
            "\n  Configured Webhooks\n  ───────────────────\n\n"
            "  ○ team                 slack      threshold: 60  https://hooks.example.invalid/services/T\n"
            "  ● team                 generic    threshold: 100  http://\n\n"
            "  Last alert: never  (cooldown 30 min)\n\n");
  // Only the id can single out the second webhook while both share a name. The message still
  // prints the name.
  const std::string second = config["webhooks"][1]["id"];
  EXPECT_EQ(run({"alerts", "remove", second}).out, "\n  ✓ Removed webhook: team\n\n");
  EXPECT_EQ(run({"alerts", "remove", "nobody"}).err, "  ✗ Webhook not found: nobody\n");
}

TEST_F(Config, AlertsTestReachesALocalReceiver) {
  {
    // A receiver accepts one connection, so add must not contact the URL, or nothing would be left
    // to answer the test alert. The block ends its thread before the next receiver starts.
    Receiver ok(204, "");
    ASSERT_EQ(run({"alerts", "add", "hook", "-w", "generic", ok.url()}).status, 0);
    const auto r = run({"alerts", "test", "hook"});
    EXPECT_EQ(r.out, "\n  ⚡ Sending test alert to hook...\n  ✓ Test alert sent to hook\n\n");
    EXPECT_NE(ok.request().find("Content-Type: application/json\r\n"), std::string::npos);
    const auto body = kv::json::Generic::parse(ok.body());
    // 82.30000305175781 is 82.3 held in single precision and then widened to double, whereas 75.5
    // is exact in both. The comparison also fixes the key order at the start of the body.
    EXPECT_EQ(ok.body().rfind(R"({"data":{"cpu_percent":75.5,"hostname":"test-host","memory_percent":82.30000305175781,)", 0), 0u);
    EXPECT_EQ(body["data"]["threshold"], 60);
  }
  {
    Receiver refuses(400, "invalid_payload");
    ASSERT_EQ(run({"alerts", "add", "bad", "-w", "discord", refuses.url()}).status, 0);
    const auto r = run({"alerts", "test", "bad"});
    EXPECT_EQ(r.status, 1);
    // The receiver sends "X" as its reason phrase, so "Bad Request" is supplied by the program
    // from the status code. The response body follows it.
    EXPECT_EQ(r.err, "  ✗ Webhook returned error: 400 Bad Request invalid_payload\n");
    EXPECT_NE(refuses.body().find("\"embeds\""), std::string::npos);
  }
  // The sending line is printed before the name is looked up, so it appears on standard output
  // even for an unknown webhook.
  const auto unknown = run({"alerts", "test", "ghost"});
  EXPECT_EQ(unknown.out, "\n  ⚡ Sending test alert to ghost...\n");
  EXPECT_EQ(unknown.err, "  ✗ Webhook not found: ghost\n");
}

TEST_F(Config, AlertsTestGivesUpAfterTenSeconds) {
  Receiver silent(200, "", false);
  ASSERT_EQ(run({"alerts", "add", "slow", silent.url()}).status, 0);
  const auto start = std::chrono::steady_clock::now();
  const auto r = run({"alerts", "test", "slow"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("  ✗ Request failed: ", 0), 0u) << r.err;
  // The bounds leave a second of slack below the ten and plenty above for starting the program on
  // a slow machine. A refused or dropped connection would fail far sooner than 9 seconds.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(Config, ScheduleSetStatusLogDisable) {
  KV_TAKE_MACOS_PATHS();
  const auto bad_day = run({"schedule", "set", "25:00", "--days", "mon,funday"});
  EXPECT_EQ(bad_day.err, "  ✗ Invalid day: funday\n");  // days are checked before the time
  EXPECT_EQ(run({"schedule", "set", "24:00"}).err, "  ✗ Hour must be 0-23\n");

  // Day names are accepted in any case and printed in one form. The time is kept as typed, so
  // "9:5" is not padded to "09:05" in the message, the store or the status.
  const auto set = run({"schedule", "set", "9:5", "--days", "Mon,wed,FRI", "-m", "turbo"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "\n  ✓ Scheduled optimization at 9:5 (Mon, Wed, Fri)\n\n");
  const std::string job = (home_.dir() / "Library/LaunchAgents/com.kestoravin.scheduler.plist").string();
  // The unload comes directly before the load, so that a job already loaded under this label is
  // replaced by the new file.
  EXPECT_NE(tool_log().find("launchctl unload " + job + "\nlaunchctl load " + job + "\n"), std::string::npos);
  const std::string plist = kv::test::slurp(job);
  EXPECT_NE(plist.find("        <string>" + std::string(KV_BINARY) + "</string>\n"), std::string::npos);
  EXPECT_NE(plist.find("<string>turbo</string>"), std::string::npos);
  // Comparing the dumped text checks the order of keys as well as their values. Monday, Wednesday
  // and Friday are stored as 1, 3 and 5.
  EXPECT_EQ(kv::json::Record::parse(kv::test::slurp(home_.data_dir() / "schedule.json")).dump(),
            R"({"enabled":true,"time":"9:5","days":[1,3,5],"mode":"turbo","log_results":true})");
  EXPECT_EQ(run({"schedule", "status"}).out,
            "\n  Schedule Status\n  ───────────────\n\n  Status:    Enabled\n  Time:      9:5\n"
            "  Days:      Mon, Wed, Fri\n  Mode:      turbo\n\n");

  std::ofstream log(home_.data_dir() / "scheduler.log");
  for (int i = 1; i <= 25; ++i) log << "line " << i << "\n";
  log.close();
  const auto tail = run({"schedule", "log"});
  EXPECT_EQ(tail.out.rfind("\n  Schedule Log\n  ────────────\n\n  line 6\n", 0), 0u) << tail.out;
  EXPECT_NE(tail.out.find("  line 25\n\n"), std::string::npos);
  // Asking for zero lines gives the same text as an empty log, although the file has entries.
  EXPECT_EQ(run({"schedule", "log", "--lines", "0"}).out, "\n  Schedule Log\n  ────────────\n\n  No log entries found.\n\n");

  set_env("KV_FAKE_LAUNCHCTL_UNLOAD_ERR=Unload failed: 5: Input/output error");
  EXPECT_EQ(run({"schedule", "disable"}).out, "\n  ✓ Scheduled optimization disabled\n\n");  // the job file is gone
  EXPECT_FALSE(fs::exists(job));
  EXPECT_EQ(run({"schedule", "status"}).out, "\n  Schedule Status\n  ───────────────\n\n  Status:    Disabled\n\n");

  // Unlike the failed unload above, a failed load is an error, since the schedule would not run.
  set_env("KV_FAKE_LAUNCHCTL_LOAD_ERR=Load failed: 5");
  const auto failed = run({"schedule", "set", "02:00"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "  ✗ Failed to load schedule: Load failed: 5\n");
}

// Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. One
// stands in for the profile store and one in each job folder, launchd's and systemd's, so startup
// meets one on either platform.
TEST_F(Config, FifosInPlaceOfStoresOrPlistsDoNotHang) {
  fs::create_directories(home_.data_dir());
  ASSERT_EQ(mkfifo((home_.data_dir() / "profiles.json").c_str(), 0600), 0);
  fs::create_directories(home_.dir() / "Library/LaunchAgents");
  ASSERT_EQ(mkfifo((home_.dir() / "Library/LaunchAgents/com.example.pipe.plist").c_str(), 0600), 0);
  fs::create_directories(home_.dir() / ".config/systemd/user");
  ASSERT_EQ(mkfifo((home_.dir() / ".config/systemd/user/pipe.service").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  const auto profiles = run({"profile", "list"});
  const auto startup = run({"startup", "list"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(profiles.status, 0) << profiles.err;
  EXPECT_NE(profiles.out.find("react-node"), std::string::npos);  // the defaults
  EXPECT_EQ(startup.status, 0) << startup.err;
  EXPECT_EQ(startup.out.find(" pipe "), std::string::npos) << startup.out;
}

// Saving has to write through the link. Replacing the path by a new file would leave a plain file
// in the data folder and the linked one out of date.
TEST_F(Config, SavedStoresKeepTheirLinkAndMode) {
  fs::create_directories(home_.data_dir());
  fs::create_directories(home_.dir() / "dotfiles");
  const fs::path real = home_.dir() / "dotfiles/alerts.json";
  std::ofstream(real) << R"({"webhooks":[],"enabled":true,"cooldown_minutes":30,"last_alert":null})";
  // 0640 differs from the 0600 given to a new store, so an unchanged mode shows that it was
  // preserved and not set afresh.
  fs::permissions(real, static_cast<fs::perms>(0640));
  fs::create_symlink(real, home_.data_dir() / "alerts.json");
  ASSERT_EQ(run({"alerts", "add", "hook", "http://127.0.0.1:9/x"}).status, 0);
  // symlink_status looks at the link itself; status would follow it and report the target.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(home_.data_dir() / "alerts.json")));
  EXPECT_NE(kv::test::slurp(real).find("\"name\": \"hook\""), std::string::npos);
  EXPECT_EQ(fs::status(real).permissions(), static_cast<fs::perms>(0640));

  // Removes just the link and leaves its target, so the next add finds no store and creates one.
  fs::remove(home_.data_dir() / "alerts.json");  // a new one holds a webhook URL: owner only
  ASSERT_EQ(run({"alerts", "add", "hook", "http://127.0.0.1:9/x"}).status, 0);
  EXPECT_EQ(fs::status(home_.data_dir() / "alerts.json").permissions(), static_cast<fs::perms>(0600));
}
