#include "common/time.hpp"

namespace hv::time {
namespace {

using namespace std::chrono;

void put2(std::string& out, unsigned v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

void put_n(std::string& out, uint64_t v, int width) {
    char buf[20];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    out.append(buf, static_cast<size_t>(width));
}

int auto_digits(int64_t sub_ns) {
    if (sub_ns == 0) return 0;
    if (sub_ns % 1'000'000 == 0) return 3;
    if (sub_ns % 1'000 == 0) return 6;
    return 9;
}

void append(std::string& out, Timestamp t, int digits, bool z) {
    auto day = floor<days>(t);
    year_month_day ymd(day);
    auto tod = t - day;  // nanoseconds within the day
    int64_t ns = tod.count();
    int64_t secs = ns / 1'000'000'000;
    int64_t sub = ns % 1'000'000'000;
    int y = static_cast<int>(ymd.year());
    if (y < 0) {
        out.push_back('-');
        y = -y;
    }
    put_n(out, static_cast<uint64_t>(y), 4);
    out.push_back('-');
    put2(out, static_cast<unsigned>(ymd.month()));
    out.push_back('-');
    put2(out, static_cast<unsigned>(ymd.day()));
    out.push_back('T');
    put2(out, static_cast<unsigned>(secs / 3600));
    out.push_back(':');
    put2(out, static_cast<unsigned>(secs / 60 % 60));
    out.push_back(':');
    put2(out, static_cast<unsigned>(secs % 60));
    if (digits > 0) {
        out.push_back('.');
        int64_t v = sub;
        for (int i = digits; i < 9; ++i) v /= 10;
        put_n(out, static_cast<uint64_t>(v), digits);
    }
    if (z) out.push_back('Z');
    else out += "+00:00";
}

}  // namespace

std::string format_z(Timestamp t) {
    std::string s;
    s.reserve(32);
    append_z(s, t);
    return s;
}

void append_z(std::string& out, Timestamp t) {
    auto sub = (t - floor<seconds>(t)).count();
    append(out, t, auto_digits(sub), true);
}

std::string format_offset(Timestamp t) {
    std::string s;
    s.reserve(36);
    auto sub = (t - floor<seconds>(t)).count();
    append(s, t, auto_digits(sub), false);
    return s;
}

std::string format_fixed(Timestamp t, int digits, bool z) {
    std::string s;
    s.reserve(36);
    append(s, t, digits < 0 ? 0 : (digits > 9 ? 9 : digits), z);
    return s;
}

std::string format_micros_z(system_clock::time_point t) {
    std::string s;
    s.reserve(32);
    append(s, time_point_cast<nanoseconds>(t), 6, true);
    return s;
}

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view s) {
    constexpr const char* kInvalid = "input contains invalid characters";
    constexpr const char* kShort = "premature end of input";
    constexpr const char* kTrailing = "trailing input";
    constexpr const char* kRange = "input is out of range";
    constexpr const char* kImpossible = "no possible date and time matching input";
    size_t i = 0;
    auto digits = [&](int n, int& v) -> const char* {
        v = 0;
        for (int k = 0; k < n; ++k) {
            if (i >= s.size()) return kShort;
            char c = s[i];
            if (c < '0' || c > '9') return kInvalid;
            v = v * 10 + (c - '0');
            ++i;
        }
        return nullptr;
    };
    auto lit = [&](auto pred) -> const char* {
        if (i >= s.size()) return kShort;
        if (!pred(s[i])) return kInvalid;
        ++i;
        return nullptr;
    };
    int y, mo, d, h, mi, se;
    const char* e;
    if ((e = digits(4, y))) return std::unexpected(e);
    if ((e = lit([](char c) { return c == '-'; }))) return std::unexpected(e);
    if ((e = digits(2, mo))) return std::unexpected(e);
    if ((e = lit([](char c) { return c == '-'; }))) return std::unexpected(e);
    if ((e = digits(2, d))) return std::unexpected(e);
    if ((e = lit([](char c) { return c == 'T' || c == 't' || c == ' '; }))) return std::unexpected(e);
    if ((e = digits(2, h))) return std::unexpected(e);
    if ((e = lit([](char c) { return c == ':'; }))) return std::unexpected(e);
    if ((e = digits(2, mi))) return std::unexpected(e);
    if ((e = lit([](char c) { return c == ':'; }))) return std::unexpected(e);
    if ((e = digits(2, se))) return std::unexpected(e);
    int64_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        int count = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (count < 9) nanos = nanos * 10 + (s[i] - '0');
            ++count;
            ++i;
        }
        if (count == 0) return std::unexpected(i >= s.size() ? kShort : kInvalid);
        for (int k = count; k < 9; ++k) nanos *= 10;
    }
    if (i >= s.size()) return std::unexpected(kShort);
    int offset_secs = 0;
    char c = s[i];
    if (c == 'Z' || c == 'z') {
        ++i;
    } else if (c == '+' || c == '-') {
        ++i;
        int oh, om;
        if ((e = digits(2, oh))) return std::unexpected(e);
        if ((e = lit([](char ch) { return ch == ':'; }))) return std::unexpected(e);
        if ((e = digits(2, om))) return std::unexpected(e);
        if (oh > 23 || om > 59) return std::unexpected(kRange);
        offset_secs = (oh * 3600 + om * 60) * (c == '-' ? -1 : 1);
    } else {
        return std::unexpected(kInvalid);
    }
    if (i != s.size()) return std::unexpected(kTrailing);
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::unexpected(kRange);
    year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    if (!ymd.ok()) return std::unexpected(kImpossible);
    // Timestamps are nanoseconds in 64 bits: years 1678 to 2261 fit.
    if (y < 1678 || y > 2261) return std::unexpected(kRange);
    sys_days dd(ymd);
    auto t = Timestamp(dd) + hours(h) + minutes(mi) + seconds(se) + nanoseconds(nanos) - seconds(offset_secs);
    return t;
}

}  // namespace hv::time
