#include "history/day_binary.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "history/cache.hpp"
#include "history/day_data.hpp"
#include "history/history.hpp"
#include "platform/file_id.hpp"

#include "history_fixture.hpp"

namespace fs = std::filesystem;
using namespace kv::history;

namespace {

using kv::test::slurp;
using kv::test::TempDir;
using kv::test::write_file;

PointTable parse_json(const std::string& text) {
  std::string buf = text;
  buf.append(day_parse_padding(), ' ');
  PointTable t;
  parse_day_lines(buf.data(), text.size(), t);
  return t;
}

// Tables equal down to the bits of every figure, names compared by their text.
void expect_same_table(const PointTable& a, const PointTable& b, const std::string& what) {
  ASSERT_EQ(a.points.size(), b.points.size()) << what;
  ASSERT_EQ(a.procs.size(), b.procs.size()) << what;
  if (!a.points.empty()) {  // memcmp may not be handed the null data of an empty table
    EXPECT_EQ(std::memcmp(a.points.data(), b.points.data(), a.points.size() * sizeof(CompactPoint)), 0) << what;
  }
  for (std::size_t i = 0; i < a.procs.size(); ++i) {
    EXPECT_EQ(a.names[a.procs[i].name], b.names[b.procs[i].name]) << what << " proc " << i;
    EXPECT_EQ(std::memcmp(&a.procs[i].cpu, &b.procs[i].cpu, 4), 0) << what << " proc " << i;
    EXPECT_EQ(a.procs[i].mem, b.procs[i].mem) << what << " proc " << i;
    EXPECT_EQ(std::memcmp(a.io_of(i).data(), b.io_of(i).data(), sizeof(IoRates)), 0) << what << " proc " << i;
  }
}

// A finished day of the fixture copied into `dir`; its path.
std::string copy_day(const fs::path& dir, const std::string& name) {
  const fs::path to = dir / name;
  fs::copy_file(kv::test::kHistoryDays / name, to, fs::copy_options::overwrite_existing);
  return to.string();
}

using UtcClock = kv::test::UtcClock;

}  // namespace

TEST(DayBinary, EveryFixtureDayReadsBackAsItsJsonParse) {
  TempDir dir;
  std::vector<std::string> days;
  for (const auto& e : fs::directory_iterator(kv::test::kHistoryDays)) days.push_back(e.path().filename().string());
  // And a day without a single point: only junk and score lines.
  write_file(dir.path() / "2026-01-01.jsonl", "junk\n{\"score\":80}\n{\"ts\":1,\"cpu\":");
  days.push_back("2026-01-01.jsonl");
  for (const auto& name : days) {
    const std::string path = name == "2026-01-01.jsonl" ? (dir.path() / name).string() : copy_day(dir.path(), name);
    const PointTable parsed = parse_json(slurp(path));
    const auto id = kv::platform::file_id(path);
    ASSERT_TRUE(write_day_binary(path, id, parsed)) << name;
    PointTable back;
    ASSERT_TRUE(read_day_binary(path, id, back)) << name;
    expect_same_table(back, parsed, name);
  }
}

TEST(DayBinary, DamagedOrStaleFormsAreRefused) {
  TempDir dir;
  const std::string path = copy_day(dir.path(), "2026-03-20.jsonl");
  const PointTable parsed = parse_json(slurp(path));
  ASSERT_GT(parsed.procs.size(), 0u);
  const auto id = kv::platform::file_id(path);
  ASSERT_TRUE(write_day_binary(path, id, parsed));
  const std::string good = slurp(day_binary_path(path));
  const std::size_t header = 120, names_at = good.size() - 40;

  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    std::function<void(kv::platform::FileId&)> other_file;
  } cases[] = {
      {"cut short", [](std::string& b) { b.resize(b.size() - 7); }, nullptr},
      {"cut inside the header", [](std::string& b) { b.resize(50); }, nullptr},
      {"empty", [](std::string& b) { b.clear(); }, nullptr},
      {"a byte of a point changed", [&](std::string& b) { b[header + 3] ^= 0x10; }, nullptr},
      {"a byte of a name changed", [&](std::string& b) { b[names_at] ^= 0x01; }, nullptr},
      {"a later version", [](std::string& b) { b[8] += 1; }, nullptr},
      {"another magic", [](std::string& b) { b[0] = 'X'; }, nullptr},
      {"a count inflated", [](std::string& b) { b[64] += 1; }, nullptr},
      {"a huge count", [](std::string& b) { std::memset(b.data() + 72, 0xff, 8); }, nullptr},
      {"bytes appended", [](std::string& b) { b += "more"; }, nullptr},
      {"the day file grew", nullptr, [](kv::platform::FileId& i) { i.size += 1; }},
      {"the day file was touched", nullptr, [](kv::platform::FileId& i) { i.mtime_nsec += 1; }},
      {"the day file changed, its times put back", nullptr, [](kv::platform::FileId& i) { i.ctime_nsec += 1; }},
      {"another inode", nullptr, [](kv::platform::FileId& i) { i.ino += 1; }},
      {"no day file", nullptr, [](kv::platform::FileId& i) { i = {}; }},
  };
  for (const auto& c : cases) {
    std::string bytes = good;
    if (c.damage) c.damage(bytes);
    write_file(day_binary_path(path), bytes);
    auto asked = id;
    if (c.other_file) c.other_file(asked);
    PointTable out;
    EXPECT_FALSE(read_day_binary(path, asked, out)) << c.what;
    EXPECT_TRUE(out.points.empty() && out.procs.empty()) << c.what;
  }
  // A form that others may write could say anything, so it is not
  // taken; the writer leaves its forms writable by the user alone, whatever the umask.
  const std::string form = day_binary_path(path);
  fs::remove(form);
  const mode_t old_mask = ::umask(002);
  ASSERT_TRUE(write_day_binary(path, id, parsed));
  ::umask(old_mask);
  EXPECT_EQ(fs::status(form).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
  PointTable out;
  EXPECT_TRUE(read_day_binary(path, id, out));
  for (const auto others : {fs::perms::group_write, fs::perms::others_write}) {
    fs::permissions(form, others, fs::perm_options::add);
    PointTable refused;
    EXPECT_FALSE(read_day_binary(path, id, refused));
    fs::permissions(form, others, fs::perm_options::remove);
  }
  // A table read from the form stays whole after the form is replaced or removed.
  PointTable reference = parse_json(slurp(path));
  fs::remove(form);
  expect_same_table(out, reference, "after the form went");
  EXPECT_FALSE(read_day_binary(path, id, out));
}

// Through the cache: finished days are written once, read back by the next start, and any form
// that does not match its day file gives way to the JSON lines, with replies unchanged.
TEST_F(UtcClock, FinishedDaysComeBackFromTheirBinaryFormUnchanged) {
  kv::test::HistoryDaysCopy days;
  const fs::path& dir = days.path();
  const double now = kv::test::kHistoryNow;
  const std::string today = day_file_name(static_cast<std::time_t>(now));
  const std::string window_start = day_file_name(static_cast<std::time_t>(now) - 30 * 86400);
  std::uint64_t finished = 0;  // finished days a 30-day query reads
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    finished += name >= window_start && name < today ? 1 : 0;
  }
  std::string json_reply, json_process;
  {
    HistoryCache first;
    json_reply = *first.history_body(dir, "30d", now);
    json_process = first.process_body(dir, "node", "7d", now);
    EXPECT_EQ(first.stats().binary_reads, 0u);
    EXPECT_EQ(first.stats().binary_writes, finished);  // today's day is never written
  }
  EXPECT_FALSE(fs::exists(day_binary_path((dir / today).string())));
  {
    HistoryCache second;
    EXPECT_EQ(*second.history_body(dir, "30d", now), json_reply);
    EXPECT_EQ(second.stats().binary_reads, finished);
    EXPECT_EQ(second.process_body(dir, "node", "7d", now), json_process);
    EXPECT_EQ(second.stats().binary_writes, 0u);
  }

  // One form damaged, one day rewritten in place (same inode, same size, other figures), one form
  // left behind by a day file that was pruned.
  const std::string damaged = (dir / "2026-03-20.jsonl").string();
  std::string form = slurp(day_binary_path(damaged));
  form[form.size() / 2] ^= 0x55;
  write_file(day_binary_path(damaged), form);
  const fs::path rewritten = dir / "2026-03-25.jsonl";
  std::string text = slurp(rewritten);
  for (char& c : text)
    if (c == '7') c = '2';
  const auto ino = kv::platform::file_id(rewritten.string()).ino;
  write_file(rewritten, text);
  ASSERT_EQ(kv::platform::file_id(rewritten.string()).ino, ino);
  ASSERT_TRUE(fs::exists(day_binary_path((dir / "2026-03-05.jsonl").string())));
  fs::remove(dir / "2026-03-05.jsonl");

  TempDir plain;  // the same day files without any binary form
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".jsonl") fs::copy_file(e.path(), plain.path() / e.path().filename());
  HistoryCache third, reference;
  const std::string reply = *third.history_body(dir, "30d", now);
  EXPECT_EQ(reply, *reference.history_body(plain.path(), "30d", now));
  EXPECT_NE(reply, json_reply);
  EXPECT_EQ(third.stats().binary_writes, 2u);  // the damaged form and the rewritten day, made again
  EXPECT_EQ(third.stats().binary_reads, finished - 3);
  EXPECT_FALSE(fs::exists(day_binary_path((dir / "2026-03-05.jsonl").string())));
  HistoryCache fourth;
  EXPECT_EQ(*fourth.history_body(dir, "30d", now), reply);
  EXPECT_EQ(fourth.stats().binary_writes, 0u);
}

// Whatever happens to a form or a day file while the server holds what it read, every answer is
// the one the JSON days give.
TEST_F(UtcClock, FormsChangedUnderTheReaderNeverChangeTheAnswer) {
  const double now = kv::test::kHistoryNow;
  const std::string finished = "2026-03-20.jsonl";
  const auto form_of = [&](const fs::path& dir) { return day_binary_path((dir / finished).string()); };
  const auto rewrite_in_place = [](const std::string& path, const std::function<void(std::string&)>& edit) {
    std::string bytes = slurp(path);
    edit(bytes);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);  // no O_TRUNC: same inode, same size
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"form truncated", [&](const fs::path& dir) { fs::resize_file(form_of(dir), 104); }},
      {"form rewritten in place, same size",
       [&](const fs::path& dir) {
         rewrite_in_place(form_of(dir), [](std::string& b) {
           for (std::size_t i = 120; i < b.size(); ++i) b[i] = static_cast<char>(b[i] ^ 0x5a);
         });
       }},
      {"day edited, its times put back",
       [&](const fs::path& dir) {
         const std::string day = (dir / finished).string();
         struct stat before {};
         ASSERT_EQ(::stat(day.c_str(), &before), 0);
         rewrite_in_place(day, [](std::string& t) {
           for (char& c : t)
             if (c == '7') c = '2';
         });
         const auto was = kv::platform::stat_times(before);
         timespec times[2] = {};
         times[0].tv_nsec = UTIME_OMIT;
         times[1].tv_sec = static_cast<time_t>(was.mtime_sec);
         times[1].tv_nsec = static_cast<long>(was.mtime_nsec);
         ASSERT_EQ(::utimensat(AT_FDCWD, day.c_str(), times, 0), 0);
         const auto after = kv::platform::file_id(day);
         ASSERT_EQ(after.size, before.st_size);
         ASSERT_EQ(after.mtime_nsec, was.mtime_nsec);
       }},
      {"a killed writer's temporary form",
       [&](const fs::path& dir) {
         fs::copy_file(form_of(dir), form_of(dir) + ".4242.tmp");
         prune_day_files(dir);  // what a start does
         EXPECT_FALSE(fs::exists(form_of(dir) + ".4242.tmp"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kv::test::HistoryDaysCopy days;
    const fs::path& dir = days.path();
    { HistoryCache{}.history_body(dir, "30d", now); }  // writes the finished days' forms
    HistoryCache held;
    held.history_body(dir, "30d", now);
    ASSERT_GT(held.stats().binary_reads, 0u);
    c.change(dir);
    // Today's day grows by a line, so the held range is computed again over what it holds.
    const std::string today = slurp(dir / "2026-03-31.jsonl");
    std::ofstream(dir / "2026-03-31.jsonl", std::ios::app) << today.substr(0, today.find('\n') + 1);

    TempDir plain;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".jsonl") fs::copy_file(e.path(), plain.path() / e.path().filename());
    const std::string want = *HistoryCache{}.history_body(plain.path(), "30d", now);
    EXPECT_EQ(*held.history_body(dir, "30d", now), want);
    EXPECT_EQ(held.process_body(dir, "node", "7d", now), HistoryCache{}.process_body(plain.path(), "node", "7d", now));
    EXPECT_EQ(*HistoryCache{}.history_body(dir, "30d", now), want);  // the next start
  }
}

// Only a temporary form that no writer holds is swept; forms and other files stay.
TEST(DayBinary, SweepLeavesAWriterInProgressAlone) {
  TempDir dir;
  const fs::path day = dir.path() / "2026-03-20.jsonl";
  write_file(day, "{}\n");
  const std::string form = day_binary_path(day.string());
  for (const auto& name : {form, form + ".17.tmp", form + ".18.tmp", form + ".x.tmp", (dir.path() / "notes.tmp").string()})
    write_file(name, "bytes");
  const int writing = ::open((form + ".18.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(writing, LOCK_EX | LOCK_NB), 0);
  sweep_day_binaries(dir.path());
  ::close(writing);
  EXPECT_TRUE(fs::exists(form));
  EXPECT_FALSE(fs::exists(form + ".17.tmp"));
  EXPECT_TRUE(fs::exists(form + ".18.tmp"));
  EXPECT_TRUE(fs::exists(form + ".x.tmp"));
  EXPECT_TRUE(fs::exists(dir.path() / "notes.tmp"));
}
