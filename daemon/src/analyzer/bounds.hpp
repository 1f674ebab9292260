#pragma once
// Small helpers of the analyzers that render or lend outside text: byte cuts that never split a
// UTF-8 sequence, and time differences in whole units that cannot overflow (event and intent
// times come from outside and may lie centuries apart).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/time.hpp"

namespace hv::analyzer::bounds {

inline bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest prefix of at most `max` bytes that ends on a character boundary.
inline std::string_view prefix(std::string_view s, size_t max) {
    if (s.size() <= max) return s;
    size_t n = max;
    while (n > 0 && is_continuation(s[n])) --n;
    return s.substr(0, n);
}

// The longest suffix of at most `max` bytes that starts on a character boundary.
inline std::string_view suffix(std::string_view s, size_t max) {
    if (s.size() <= max) return s;
    size_t start = s.size() - max;
    while (start < s.size() && is_continuation(s[start])) ++start;
    return s.substr(start);
}

// (a - b) in whole units of `unit_ns` nanoseconds, truncated toward zero.
inline int64_t whole_units_between(time::Timestamp a, time::Timestamp b, int64_t unit_ns) {
    const __int128 d = static_cast<__int128>(time::unix_nanos(a)) - static_cast<__int128>(time::unix_nanos(b));
    return static_cast<int64_t>(d / unit_ns);
}

// |a - b| is at most `secs` whole seconds (so 30 covers anything under 31 s).
inline bool within_seconds(time::Timestamp a, time::Timestamp b, int64_t secs) {
    const int64_t d = whole_units_between(a, b, 1'000'000'000);
    return d <= secs && d >= -secs;
}

}  // namespace hv::analyzer::bounds
