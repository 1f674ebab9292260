#pragma once
// RFC 3339 date-times: writing in UTC ("Z" or "+00:00") and reading with any offset.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace hv::time {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

inline Timestamp now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// Fraction digits: the fewest of 0, 3, 6 or 9 that show every non-zero sub-second digit.
std::string format_z(Timestamp t);              // 2024-01-02T03:04:05.120Z
std::string format_offset(Timestamp t);         // 2024-01-02T03:04:05.120+00:00
// A fixed number of fraction digits (0 to 9).
std::string format_fixed(Timestamp t, int digits, bool z);
std::string format_micros_z(std::chrono::system_clock::time_point t);  // log lines
// Appends format_z(t) to `out` without a temporary.
void append_z(std::string& out, Timestamp t);

// Reads an RFC 3339 date-time with any offset and converts it to UTC. Errors:
// "input contains invalid characters", "premature end of input", "trailing input",
// "input is out of range", "no possible date and time matching input".
std::expected<Timestamp, std::string> parse_rfc3339(std::string_view s);

// Seconds and nanoseconds since the epoch.
inline int64_t unix_seconds(Timestamp t) {
    return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}
inline int64_t unix_nanos(Timestamp t) { return t.time_since_epoch().count(); }
inline int64_t unix_millis(Timestamp t) {
    return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}
inline Timestamp from_unix_seconds(int64_t s) { return Timestamp(std::chrono::seconds(s)); }
inline Timestamp from_unix_nanos(int64_t ns) { return Timestamp(std::chrono::nanoseconds(ns)); }

}  // namespace hv::time
