#include "top/top.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "util/text.hpp"

using namespace kv;

namespace {

// The frame's lines, with the selected row's reverse video taken off.
std::vector<std::string> frame_lines(const std::string& frame) {
  std::vector<std::string> out;
  std::size_t start = frame.find("\x1b[2J") + 4;
  auto plain = [](std::string s) {
    for (std::string_view code : {"\x1b[7m", "\x1b[0m"})
      if (auto at = s.find(code); at != std::string::npos) s.erase(at, code.size());
    return s;
  };
  for (std::size_t nl; (nl = frame.find("\r\n", start)) != std::string::npos; start = nl + 2)
    out.push_back(plain(frame.substr(start, nl - start)));
  if (start < frame.size()) out.push_back(plain(frame.substr(start)));
  return out;
}
// Rows under the rule of hyphens.
std::vector<std::string> table_rows(const std::string& frame) {
  auto lines = frame_lines(frame);
  auto rule = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("------", 0) == 0; });
  return rule == lines.end() ? std::vector<std::string>{} : std::vector<std::string>(rule + 1, lines.end());
}
std::string first_word(const std::string& row) { return row.substr(0, row.find(' ')); }

collector::SystemSnapshot sample() {
  collector::SystemSnapshot s;
  s.processes.resize(30);
  for (std::size_t i = 0; i < s.processes.size(); ++i) {
    auto& p = s.processes[i];
    p.pid = static_cast<std::uint32_t>(i + 1);
    p.name = "p" + std::to_string(i);
    p.cpu_percent = static_cast<float>(i);
    p.status = "UninterruptibleDiskSleep";
  }
  s.processes[29].name = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x97\xE3\x83\xAD\xE3\x82\xBB\xE3\x82\xB9\xE5\x90\x8D\xE5\x89\x8D\xE3\x81\x8C\xE9\x95\xB7\xE3\x81\x84\xE3\x81\xA7\xE3\x81\x99";  // 日本語のプロセス名前が長いです
  s.processes[28].name = "red\x1b[41mRED\x1b[0m\nnext";
  s.cpu_percent = 12.5f;
  s.cpu_count = 2;
  s.memory_total = 8ULL << 30;
  s.memory_used = 2ULL << 30;
  s.memory_percent = 25.0f;
  return s;
}

// Refuses pid 1 and 77 (standing in for an ancestor); records what it ended.
struct FakeEnder {
  std::vector<std::uint32_t> ended;
  top::Ender ender() {
    return {[](const collector::ProcessInfo& p) {
              if (p.pid == 1) return process_guard::Verdict::Init;
              if (p.pid == 77) return process_guard::Verdict::Ancestor;
              return process_guard::Verdict::Allowed;
            },
            [this](const collector::ProcessInfo& p) {
              ended.push_back(p.pid);
              return true;
            }};
  }
};

void press(top::View& view, std::string_view bytes, const collector::SystemSnapshot& snap, const top::Ender& ender) {
  for (const auto& k : top::decode_keys(bytes)) top::handle_key(view, k, snap, ender);
}

}  // namespace

TEST(Top, RowsFollowTheTerminalHeight) {
  const auto s = sample();
  const top::View view;
  EXPECT_EQ(table_rows(top::render_frame(s, view, top::TermSize{80, 24})).size(), 18u);
  EXPECT_EQ(table_rows(top::render_frame(s, view, std::nullopt)).size(), 21u);
  const std::string frame = top::render_frame(s, view, top::TermSize{80, 10});
  EXPECT_EQ(frame.rfind("\x1b[1;1H\x1b[2JKestoravin — CPU: 12.5%  Memory: 25%  (2.0 / 8.0 GiB)\r\n", 0), 0u) << frame;
  EXPECT_NE(frame.find("Load: — (2 cores)\r\n"), std::string::npos) << frame;
  EXPECT_NE(frame.find("p27" + std::string(23, ' ') + "28   27.0%      0 MiB          —          — Uninterrup\r\n"), std::string::npos)
      << frame;
  // The frame leaves the last row free, so the cursor below it never scrolls the summary away.
  EXPECT_EQ(std::count(frame.begin(), frame.end(), '\n'), 9);
}

TEST(Top, EveryLineFitsTheWindowAndNamesLineUp) {
  const auto s = sample();
  // Narrow windows drop Status, then NET, then DISK before the name would go below 12 columns.
  struct Case {
    unsigned columns;
    std::string_view header_end;
  };
  top::View names_only;  // the command lines after the columns have a test of their own
  names_only.show_command = false;
  for (const Case c : {Case{50, "DISK"}, Case{60, "DISK"}, Case{71, "NET"}, Case{72, "Status"}, Case{120, "Status"}}) {
    const auto lines = frame_lines(top::render_frame(s, names_only, top::TermSize{c.columns, 12}));
    ASSERT_EQ(lines.size(), 11u) << c.columns;
    const std::string& header = lines[3];
    EXPECT_EQ(header.substr(header.find_last_not_of(' ') + 1 - c.header_end.size(), c.header_end.size()), c.header_end)
        << c.columns << ": " << header;
    const std::size_t table = lines[4].size();
    for (const auto& l : lines) {
      EXPECT_LE(text::display_width(l), c.columns) << c.columns << ": " << l;
      EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;  // no control character from a name
    }
    // The CJK row and the row with escapes take the header's width, so their fixed columns line up.
    for (std::size_t i : {3u, 5u, 6u}) EXPECT_EQ(text::display_width(lines[i]), table) << c.columns << ": " << lines[i];
    // The PID ends under the header's "PID", although the name takes two columns a character.
    const auto at = lines[5].find(" 30 ");
    ASSERT_NE(at, std::string::npos) << lines[5];
    EXPECT_EQ(text::display_width(lines[5].substr(0, at + 3)), header.find("PID") + 3) << lines[5];
  }
}

TEST(Top, TooSmallWindowsSaySo) {
  const auto s = sample();
  for (top::TermSize size : {top::TermSize{49, 24}, top::TermSize{80, 6}, top::TermSize{10, 1}}) {
    const std::string frame = top::render_frame(s, top::View{}, size);
    EXPECT_EQ(frame.find("Kestoravin"), std::string::npos) << frame;
    const auto lines = frame_lines(frame);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], std::string("window too small").substr(0, size.columns));
  }
}

TEST(Top, DiskNetworkLoadAndCoresWhenKnown) {
  auto s = sample();
  s.processes[3].disk_read_rate = 1500;
  s.processes[3].disk_write_rate = 500;   // 2000 B/s together: 2.0 KiB/s
  s.processes[4].net_send_rate = 3.5e6;   // receive unknown: the known half is shown
  s.load_average = std::array<double, 3>{1.5, 0.75, 0.25};
  s.iowait_percent = 4.0f;
  s.cpu_per_core = {0, 50, 100, 25};
  const auto lines = frame_lines(top::render_frame(s, top::View{}, top::TermSize{100, 20}));
  EXPECT_EQ(lines[1], "Load: 1.50 0.75 0.25 (2 cores)  I/O wait: 4.0%");
  EXPECT_EQ(lines[2], "0 [          ]   0%  1 [|||||     ]  50%  2 [||||||||||] 100%  3 [|||       ]  25%");
  auto sorted_by = [](top::SortKey k) {
    top::View v;
    v.sort = k;
    return v;
  };
  const auto rows = table_rows(top::render_frame(s, sorted_by(top::SortKey::Disk), top::TermSize{100, 20}));
  EXPECT_EQ(first_word(rows[0]), "p3");
  EXPECT_NE(rows[0].find("  2.0 KiB/s          — "), std::string::npos) << rows[0];
  const auto by_net = table_rows(top::render_frame(s, sorted_by(top::SortKey::Network), top::TermSize{100, 20}));
  EXPECT_EQ(first_word(by_net[0]), "p4");
  EXPECT_NE(by_net[0].find("—  3.3 MiB/s"), std::string::npos) << by_net[0];
}

TEST(Top, ManyCoresFoldIntoShadedRows) {
  auto s = sample();
  s.cpu_per_core.assign(96, 0.0f);
  s.cpu_per_core[95] = 100.0f;
  const auto lines = frame_lines(top::render_frame(s, top::View{}, top::TermSize{60, 30}));
  // 96 cores in 54 characters a line: two lines of shades, the busy core last.
  EXPECT_EQ(lines[2].rfind("Cores ▁▁", 0), 0u) << lines[2];
  EXPECT_EQ(text::display_width(lines[2]), 60u);
  EXPECT_EQ(lines[3], "Cores " + text::repeat("▁", 41) + "█") << lines[3];
  EXPECT_EQ(lines[4].rfind("Sort: CPU", 0), 0u) << lines[4];
  // A short window keeps its process rows and leaves the meters out.
  const auto short_lines = frame_lines(top::render_frame(s, top::View{}, top::TermSize{60, 9}));
  EXPECT_EQ(short_lines[2].rfind("Sort: CPU", 0), 0u) << short_lines[2];
}

TEST(Top, SortKeysAndTheFilter) {
  auto s = sample();
  s.processes[0].memory_rss = 900ULL << 20;
  s.processes[5].name = "Postgres";
  s.processes[6].name = "postgres: writer";
  FakeEnder fake;
  top::View view;
  press(view, "m", s, fake.ender());
  auto rows = table_rows(top::render_frame(s, view, top::TermSize{80, 12}));
  EXPECT_EQ(first_word(rows[0]), "p0");
  EXPECT_NE(frame_lines(top::render_frame(s, view, top::TermSize{80, 12}))[2].find("Sort: memory"), std::string::npos);

  // Typed text shows as it is typed and applies on Enter; case does not matter.
  press(view, "/POSTGRESS\x7f", s, fake.ender());
  EXPECT_EQ(frame_lines(top::render_frame(s, view, top::TermSize{80, 12}))[2].rfind("Filter: POSTGRES_", 0), 0u);
  EXPECT_EQ(table_rows(top::render_frame(s, view, top::TermSize{80, 12})).size(), 6u);  // not applied yet
  press(view, "\r", s, fake.ender());
  rows = table_rows(top::render_frame(s, view, top::TermSize{80, 12}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(first_word(rows[0]), "postgres:");  // sorted by memory, then CPU
  EXPECT_EQ(first_word(rows[1]), "Postgres");
  // q inside the prompt is text, not quit; Esc clears the filter.
  press(view, "/q", s, fake.ender());
  EXPECT_EQ(*view.typing, "POSTGRESq");
  press(view, "\x1b", s, fake.ender());
  EXPECT_TRUE(view.filter.empty());
  EXPECT_EQ(table_rows(top::render_frame(s, view, top::TermSize{80, 12})).size(), 6u);
}

TEST(Top, DecodesKeysFromRawBytes) {
  using K = top::KeyKind;
  const auto keys = top::decode_keys("a\x1b[A\x1bOB\x1b\x1b[1;5C\r\x7f\x03\xC3\xA9");
  const std::vector<K> want = {K::Char, K::Up, K::Down, K::Escape, K::Enter, K::Backspace, K::Interrupt, K::Char};
  ASSERT_EQ(keys.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(keys[i].kind, want[i]) << i;
  EXPECT_EQ(keys.back().text, "\xC3\xA9");
}

TEST(Top, EndingTheSelectedProcessAsksFirstAndHonoursTheGuard) {
  auto s = sample();
  s.processes[0].cpu_percent = 99;  // pid 1 on top
  s.processes[76 % 30].pid = 77;    // an "ancestor"
  FakeEnder fake;
  top::View view;

  // pid 1 is selected first: refused at once, no question asked.
  EXPECT_EQ(top::handle_key(view, top::decode_keys("k")[0], s, fake.ender()), top::Effect::Redraw);
  EXPECT_FALSE(view.confirming);
  EXPECT_EQ(view.message, "Refused: pid 1 starts and keeps the whole system");

  // Down to the next row (pid 30), k asks, any key but y keeps it.
  press(view, "\x1b[Bk", s, fake.ender());
  ASSERT_TRUE(view.confirming);
  EXPECT_EQ(*view.confirming, 30u);
  EXPECT_NE(frame_lines(top::render_frame(s, view, top::TermSize{80, 12}))[2].find("End pid 30 ("), std::string::npos);
  press(view, "n", s, fake.ender());
  EXPECT_TRUE(fake.ended.empty());
  EXPECT_FALSE(view.confirming);

  // y ends it, by pid.
  press(view, "ky", s, fake.ender());
  EXPECT_EQ(fake.ended, std::vector<std::uint32_t>{30});
  EXPECT_EQ(view.message.rfind("Sent SIGTERM to pid 30", 0), 0u) << view.message;

  // A pid that left the table between the question and the answer is not signalled.
  press(view, "k", s, fake.ender());
  auto later = s;
  later.processes.erase(later.processes.begin() + 29);
  press(view, "y", later, fake.ender());
  EXPECT_EQ(fake.ended.size(), 1u);
  EXPECT_NE(view.message.find("has already exited"), std::string::npos) << view.message;

  // The ancestor, found through the filter, is refused.
  press(view, "/p16\r", s, fake.ender());
  press(view, "k", s, fake.ender());
  EXPECT_FALSE(view.confirming);
  EXPECT_EQ(view.message.rfind("Refused: pid 77", 0), 0u) << view.message;
  EXPECT_EQ(fake.ended.size(), 1u);
}

TEST(Top, TheSelectionStaysOnScreen) {
  const auto s = sample();
  FakeEnder fake;
  top::View view;
  for (int i = 0; i < 10; ++i) press(view, "\x1b[B", s, fake.ender());
  const std::string frame = top::render_frame(s, view, top::TermSize{80, 12});  // 6 rows
  const auto at = frame.find("\x1b[7m");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(frame.substr(at + 4, 3), "p19") << frame;  // the 11th busiest, in the last row shown
  EXPECT_EQ(first_word(table_rows(frame).back()), "p19");
}

TEST(Top, GpuMetersColumnAndSortKey) {
  auto s = sample();
  FakeEnder fake;
  top::View view;
  // Without a GPU: no meter, no column, and 'g' sorts nothing.
  press(view, "g", s, fake.ender());
  EXPECT_EQ(view.sort, top::SortKey::Cpu);
  auto lines = frame_lines(top::render_frame(s, view, top::TermSize{100, 20}));
  for (const auto& l : lines) EXPECT_EQ(l.find("GPU"), std::string::npos) << l;

  s.gpus = {{"card1", "AMD Radeon RX 6600", 37.0f, 3ULL << 30, 8ULL << 30, std::nullopt, 54.0f},
            {"card0", "Intel GPU", std::nullopt, std::nullopt, std::nullopt, 350.0f, std::nullopt}};
  s.processes[2].gpu_percent = 80.0f;
  s.processes[5].gpu_percent = 0.0f;  // the rest unknown: below every known figure
  press(view, "g", s, fake.ender());
  EXPECT_EQ(view.sort, top::SortKey::Gpu);
  lines = frame_lines(top::render_frame(s, view, top::TermSize{100, 20}));
  EXPECT_EQ(lines[2], "GPU AMD Radeon RX 6600 [||||      ]  37%  memory 3.0/8.0 GiB  54°C");
  EXPECT_EQ(lines[3], "GPU Intel GPU Unknown");
  EXPECT_EQ(lines[4].rfind("Sort: GPU   c/m/d/n/g sort", 0), 0u) << lines[4];
  EXPECT_NE(lines[5].find("GPU%*"), std::string::npos) << lines[5];
  const auto rows = table_rows(top::render_frame(s, view, top::TermSize{100, 20}));
  EXPECT_EQ(first_word(rows[0]), "p2");
  EXPECT_NE(rows[0].find(" 80.0% "), std::string::npos) << rows[0];
  EXPECT_EQ(first_word(rows[1]), "p5");
  EXPECT_NE(rows[2].find("     — "), std::string::npos) << rows[2];
  // A narrow window gives the GPU column up before network and disk, unless sorted by it.
  view.sort = top::SortKey::Cpu;
  const auto narrow = frame_lines(top::render_frame(s, view, top::TermSize{64, 20}));
  EXPECT_EQ(narrow[5].find("GPU%"), std::string::npos) << narrow[5];
  EXPECT_NE(narrow[5].find("NET"), std::string::npos) << narrow[5];
}

TEST(Top, CSwitchesToTheContainersAndBack) {
  auto s = sample();
  collector::ContainerInfo pg;
  pg.name = "pg-dev";
  pg.image = "postgres:16";
  pg.state = "running";
  pg.cpu_percent = 42.5f;
  pg.memory_bytes = 3ULL << 29;  // 1.5 GiB
  collector::ContainerInfo idle = pg;
  idle.name = "cache";
  idle.state = "paused";
  idle.cpu_percent = 0;
  idle.memory_bytes.reset();
  s.containers = {pg, idle};
  FakeEnder fake;
  top::View view;
  press(view, "C", s, fake.ender());
  auto rows = table_rows(top::render_frame(s, view, top::TermSize{100, 12}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].rfind("pg-dev ", 0), 0u);
  EXPECT_NE(rows[0].find("postgres:16"), std::string::npos);
  EXPECT_NE(rows[0].find("  42.5 "), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find("1.5 GiB"), std::string::npos) << rows[0];
  EXPECT_NE(rows[1].find("paused"), std::string::npos);
  EXPECT_NE(rows[1].find("—"), std::string::npos);  // memory the engine did not tell
  // Every line still fits a narrow window.
  for (const auto& l : frame_lines(top::render_frame(s, view, top::TermSize{60, 12}))) EXPECT_LE(text::display_width(l), 60u) << l;

  s.containers.clear();
  s.containers_note = "no containers visible (permission denied on /var/run/docker.sock)";
  rows = table_rows(top::render_frame(s, view, top::TermSize{100, 12}));
  EXPECT_EQ(rows, (std::vector<std::string>{s.containers_note, "No running containers."}));

  press(view, "C", s, fake.ender());
  EXPECT_EQ(table_rows(top::render_frame(s, view, top::TermSize{100, 12})).size(), 6u);  // the processes again
}

TEST(Top, CommandLinesUsersAndTheTree) {
  collector::SystemSnapshot s = sample();
  s.processes.resize(4);
  const auto set = [&](std::size_t i, std::uint32_t pid, std::optional<std::uint32_t> ppid, const char* name, const char* command,
                       const char* user, float cpu) {
    auto& p = s.processes[i];
    p.pid = pid;
    p.ppid = ppid;
    p.name = name;
    p.command = command;
    p.user = user;
    p.cpu_percent = cpu;
    p.status = "Sleep";
  };
  set(0, 10, std::nullopt, "bash", "bash -l", "me", 0);
  set(1, 11, 10, "node", "node shop/server.js --port 3000", "me", 5);
  set(2, 12, 11, "node", "node shop/watch.js", "me", 1);
  set(3, 13, std::nullopt, "node", "node /srv/other/app.js", "www", 9);
  FakeEnder fake;
  top::View view;
  const auto rows = [&](unsigned columns) { return table_rows(top::render_frame(s, view, top::TermSize{columns, 12})); };

  // Wide enough, the command line follows the columns, cut to the window; 'a' shows names only.
  const auto wide = rows(130);
  ASSERT_EQ(wide.size(), 4u);
  EXPECT_NE(wide[1].find("Sleep      node shop/server.js --port 3000"), std::string::npos) << wide[1];
  EXPECT_NE(frame_lines(top::render_frame(s, view, top::TermSize{130, 12}))[3].find("Status     Command"), std::string::npos);
  EXPECT_EQ(text::display_width(rows(110)[1]), 110u);
  EXPECT_EQ(rows(100)[1].find("node shop"), std::string::npos);  // no room for ten columns of it
  press(view, "a", s, fake.ender());
  EXPECT_EQ(rows(120)[1].find("server.js"), std::string::npos);
  press(view, "a", s, fake.ender());

  // '/' finds the two dev-server nodes by their command lines; 'u' keeps one user's processes.
  press(view, "/shop/\r", s, fake.ender());
  EXPECT_EQ(rows(120).size(), 2u);
  press(view, "\x1b", s, fake.ender());
  press(view, "uwww\r", s, fake.ender());
  ASSERT_EQ(rows(120).size(), 1u);
  EXPECT_EQ(first_word(rows(120)[0]), "node");
  EXPECT_NE(frame_lines(top::render_frame(s, view, top::TermSize{120, 12}))[2].find("User: www"), std::string::npos);
  press(view, "u\x1b", s, fake.ender());
  EXPECT_EQ(rows(120).size(), 4u);

  // 't': each under its parent, marked where it has children; '-' folds the selected branch.
  press(view, "t", s, fake.ender());
  auto tree = rows(120);
  ASSERT_EQ(tree.size(), 4u);
  EXPECT_EQ(tree[0].rfind("node ", 0), 0u);  // the busiest root first
  EXPECT_EQ(tree[1].rfind("- bash ", 0), 0u);
  EXPECT_EQ(tree[2].rfind("  - node ", 0), 0u);
  EXPECT_EQ(tree[3].rfind("    node ", 0), 0u);
  EXPECT_NE(frame_lines(top::render_frame(s, view, top::TermSize{120, 12}))[2].find("+/- fold"), std::string::npos);
  press(view, "\x1b[B-", s, fake.ender());  // down to bash, fold it
  tree = rows(120);
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[1].rfind("+ bash ", 0), 0u);
  press(view, "+", s, fake.ender());
  EXPECT_EQ(rows(120).size(), 4u);
}
