#pragma once
// Wall-clock and local-time helpers.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kv::timeutil {

// Seconds since the Unix epoch with the nanosecond fraction; 0 before the epoch.
double now_epoch();
// Whole seconds since the epoch (0 before it).
std::uint64_t now_epoch_s();

std::tm local_tm(std::time_t t);
std::tm utc_tm(std::time_t t);

// strftime with the local time zone.
std::string format_local(std::time_t t, const char* fmt);

// RFC 3339 text: "2026-12-12T21:43:26.123456789+01:00". The fraction is written with
// as many digits as needed (none when zero), like the clock gives it.
std::string rfc3339_local(const timespec& ts);
std::string rfc3339_utc(const timespec& ts);  // offset written as "+00:00"
timespec now_timespec();

// Parses RFC 3339 text ("2026-03-07T14:05:09.5+01:00", "...Z") into the instant it names.
std::optional<timespec> parse_rfc3339(std::string_view text);

}  // namespace kv::timeutil
