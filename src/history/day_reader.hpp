#pragma once
// Opening and reading day files so that nothing in the history folder can stall or bloat a reader:
// only regular files are read (a FIFO or device is never waited on), a file is read line by line
// through a fixed buffer, and a line longer than any this program writes is passed over.
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>

struct stat;

namespace kv::history {

// Longer than any line this program writes (ten processes with long names), and a bound on what
// one line can cost a reader.
constexpr std::size_t kMaxDayLine = 64 * 1024;

// The day file opened for reading without ever blocking, with its status; -1 when it is missing,
// cannot be opened or is not a regular file.
int open_day_file(const std::string& path, struct stat& st);

// Calls line(data, length, readable) for each line among the first `size` bytes of the file (a last
// line without its line feed too, a trailing "\r" left out). `readable` counts the bytes that may be
// read from data on, at least `padding` more than the line; lines over kMaxDayLine are skipped whole.
using DayLine = std::function<void(const char* data, std::size_t length, std::size_t readable)>;
void read_day_lines(int fd, off_t size, std::size_t padding, const DayLine& line);

// "YYYY-MM-DD.jsonl" of the local calendar day `back` days before the one holding `now` (days that
// are 23 or 25 hours long included).
std::string day_file_name_back(std::time_t now, int back);

}  // namespace kv::history
