#include "top/top.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "util/text.hpp"

using namespace kv;

namespace {

std::vector<std::string> frame_lines(const std::string& frame) {
  std::vector<std::string> out;
  std::size_t start = frame.find("\x1b[2J") + 4;
  for (std::size_t nl; (nl = frame.find("\r\n", start)) != std::string::npos; start = nl + 2) out.push_back(frame.substr(start, nl - start));
  if (start < frame.size()) out.push_back(frame.substr(start));
  return out;
}
std::size_t rows_in(const std::string& frame) { return frame_lines(frame).size() - 3; }

struct Sample {
  platform::HostSample host;
  std::vector<platform::ProcessSample> procs;
};

Sample sample() {
  Sample s;
  s.procs.resize(30);
  for (std::size_t i = 0; i < s.procs.size(); ++i) {
    s.procs[i].pid = static_cast<std::uint32_t>(i + 1);
    s.procs[i].name = "p" + std::to_string(i);
    s.procs[i].cpu_percent = static_cast<float>(i);
    s.procs[i].status = "UninterruptibleDiskSleep";
  }
  s.procs[29].name = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x97\xE3\x83\xAD\xE3\x82\xBB\xE3\x82\xB9\xE5\x90\x8D\xE5\x89\x8D\xE3\x81\x8C\xE9\x95\xB7\xE3\x81\x84\xE3\x81\xA7\xE3\x81\x99";  // 日本語のプロセス名前が長いです
  s.procs[28].name = "red\x1b[41mRED\x1b[0m\nnext";
  s.host.cpu_percent = 12.5f;
  s.host.memory_total = 8ULL << 30;
  s.host.memory_used = 2ULL << 30;
  return s;
}

}  // namespace

TEST(Top, RowsFollowTheTerminalHeight) {
  const Sample s = sample();
  EXPECT_EQ(rows_in(top::render_frame(s.host, s.procs, top::TermSize{80, 24})), 20u);
  EXPECT_EQ(rows_in(top::render_frame(s.host, s.procs, std::nullopt)), 21u);
  const std::string frame = top::render_frame(s.host, s.procs, top::TermSize{80, 7});
  EXPECT_EQ(frame.rfind("\x1b[1;1H\x1b[2JKestoravin — CPU: 12.5%  Memory: 25%  (2.0 / 8.0 GiB)\r\n", 0), 0u) << frame;
  EXPECT_NE(frame.find("p27                                 28   27.0%      0 MiB Uninterrup\r\n"), std::string::npos) << frame;
  // The frame leaves the last row free, so the cursor below it never scrolls the summary away.
  EXPECT_EQ(std::count(frame.begin(), frame.end(), '\n'), 6);
}

TEST(Top, EveryLineFitsTheWindowAndNamesLineUp) {
  const Sample s = sample();
  for (unsigned columns : {50u, 60u, 80u, 120u}) {
    const auto lines = frame_lines(top::render_frame(s.host, s.procs, top::TermSize{columns, 10}));
    ASSERT_EQ(lines.size(), 9u) << columns;
    const std::size_t table = std::min(68u, columns);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_LE(text::display_width(lines[i]), columns) << columns << ": " << lines[i];
      if (i == 1 || i >= 3) {
        EXPECT_EQ(text::display_width(lines[i]), table) << columns << ": " << lines[i];
      }
      EXPECT_EQ(lines[i].find('\x1b'), std::string::npos) << lines[i];  // no control character from a name
    }
    // The name column has the same width in the header, the CJK row and the row with escapes, so
    // the fixed columns after it (all ASCII) start in the same place.
    const std::size_t name_w = table - 38;
    for (std::size_t i : {1u, 3u, 4u})
      EXPECT_EQ(text::display_width(lines[i].substr(0, lines[i].size() - 38)), name_w) << lines[i];
    EXPECT_EQ(lines[3].substr(lines[3].size() - 38, 8), "      30") << lines[3];
    EXPECT_EQ(lines[4].substr(lines[4].size() - 38, 8), "      29") << lines[4];
  }
}

TEST(Top, TooSmallWindowsSaySo) {
  const Sample s = sample();
  for (top::TermSize size : {top::TermSize{49, 24}, top::TermSize{80, 3}, top::TermSize{10, 1}}) {
    const std::string frame = top::render_frame(s.host, s.procs, size);
    EXPECT_EQ(frame.find("Kestoravin"), std::string::npos) << frame;
    const auto lines = frame_lines(frame);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], std::string("window too small").substr(0, size.columns));
  }
}
