#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

using namespace hv;
using namespace std::chrono;

namespace {
time::Timestamp at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int64_t ns) {
    return time::Timestamp(sys_days(year(y) / month(m) / day(d))) + hours(hh) + minutes(mm) + seconds(ss) +
           nanoseconds(ns);
}
}  // namespace

TEST(Time, WritesFewestFractionDigits) {
    struct Case {
        int64_t ns;
        const char* z;
        const char* off;
    } cases[] = {
        {0, "2024-01-02T12:00:00Z", "2024-01-02T12:00:00+00:00"},
        {120'000'000, "2024-01-02T12:00:00.120Z", "2024-01-02T12:00:00.120+00:00"},
        {123'456'000, "2024-01-02T12:00:00.123456Z", "2024-01-02T12:00:00.123456+00:00"},
        {1, "2024-01-02T12:00:00.000000001Z", "2024-01-02T12:00:00.000000001+00:00"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(time::format_z(at(2024, 1, 2, 12, 0, 0, c.ns)), c.z);
        EXPECT_EQ(time::format_offset(at(2024, 1, 2, 12, 0, 0, c.ns)), c.off);
    }
    EXPECT_EQ(time::format_fixed(at(1999, 12, 31, 23, 59, 59, 5'000'000), 6, true), "1999-12-31T23:59:59.005000Z");
}

TEST(Time, ReadsAnyOffsetAsUtc) {
    auto t = time::parse_rfc3339("2024-01-02T03:04:05.5+02:00");
    ASSERT_TRUE(t);
    EXPECT_EQ(time::format_z(*t), "2024-01-02T01:04:05.500Z");
    auto u = time::parse_rfc3339("2024-01-01T23:30:00-01:00");
    ASSERT_TRUE(u);
    EXPECT_EQ(time::format_z(*u), "2024-01-02T00:30:00Z");
    auto roundtrip = at(2030, 6, 7, 8, 9, 10, 123456789);
    EXPECT_EQ(*time::parse_rfc3339(time::format_z(roundtrip)), roundtrip);
    EXPECT_EQ(*time::parse_rfc3339(time::format_offset(roundtrip)), roundtrip);
}

TEST(Time, ReaderErrors) {
    struct Case {
        const char* in;
        const char* err;
    } cases[] = {
        {"", "premature end of input"},
        {"2024-01-02", "premature end of input"},
        {"2024-01-02T03:04:05", "premature end of input"},
        {"2024-01-02X03:04:05Z", "input contains invalid characters"},
        {"20x4-01-02T03:04:05Z", "input contains invalid characters"},
        {"2024-01-02T03:04:05Zjunk", "trailing input"},
        {"2024-13-02T03:04:05Z", "input is out of range"},
        {"2024-01-02T25:04:05Z", "input is out of range"},
        {"2023-02-29T03:04:05Z", "no possible date and time matching input"},
    };
    for (auto& c : cases) {
        auto r = time::parse_rfc3339(c.in);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error(), c.err) << c.in;
    }
}

TEST(Log, FormatsFieldsAndEscapesOutsideInput) {
    log::Capture cap(true);
    log::info("Config loaded", {{"path", "/etc/halvorin/daemon.toml"}, {"count", 3}, {"ok", true}});
    log::warn("Odd name", {{"process", "evil\nFAKE  INFO x: y"}, {"empty", ""}});
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].target, "halvorin_daemon");
    EXPECT_NE(recs[0].line.find(" INFO halvorin_daemon: Config loaded path=/etc/halvorin/daemon.toml count=3 ok=true"),
              std::string::npos)
        << recs[0].line;
    EXPECT_EQ(recs[1].line.find('\n'), std::string::npos);
    EXPECT_NE(recs[1].line.find(R"(process="evil\nFAKE  INFO x: y" empty="")"), std::string::npos) << recs[1].line;
    EXPECT_EQ(*recs[1].field("process"), "evil\nFAKE  INFO x: y");
}

// The code points a reader may take as the end of a line (Python's str.splitlines, log
// shippers) or that reorder what a terminal shows.
bool breaks_or_reorders(char32_t cp) {
    return cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || (cp >= 0x1C && cp <= 0x1E) || cp == 0x85 ||
           cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
           cp == 0x200E || cp == 0x200F || cp == 0x061C || (cp >= 0x80 && cp <= 0x9F);
}

// Outside text in a field or a message stays on its line and shows what it holds: every
// control, separator and bidirectional mark is escaped as C0 is, bytes that are not UTF-8
// become U+FFFD, and ordinary text is written as it is.
TEST(Log, OutsideTextCannotEndOrReorderALine) {
    const std::string fake = "2026-01-01T00:00:00.000000Z ERROR halvorin_daemon::audit: chain broken";
    const struct Case {
        const char* name;
        std::string value;
        std::string shown;  // the value as the line shows it (unquoted)
    } cases[] = {
        {"next line (NEL)", "hi\u0085" + fake, "hi\\u{85}" + fake},
        {"line separator", "hi\u2028" + fake, "hi\\u{2028}" + fake},
        {"paragraph separator", "hi\u2029" + fake, "hi\\u{2029}" + fake},
        {"C1 control sequence introducer", "hi\u009b2J", "hi\\u{9b}2J"},
        {"first and last C1", "\u0080\u009f", "\\u{80}\\u{9f}"},
        {"vertical tab, form feed, file separator", "a\x0b\x0c\x1c", "a\\u{b}\\u{c}\\u{1c}"},
        {"right-to-left override", "evil\u202egnp.exe", "evil\\u{202e}gnp.exe"},
        {"embeddings and isolates", "\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069",
         "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
        {"direction marks", "\u200e\u200f\u061c", "\\u{200e}\\u{200f}\\u{61c}"},
        {"a lone C1 byte", "hi\x85" + fake, "hi\ufffd" + fake},
        {"bytes that are no UTF-8", "a\xff\xc3(b", "a\ufffd\ufffd(b"},
        {"a cut sequence at the end", "a\xe2\x80", "a\ufffd"},
        {"ordinary text", "caf\u00e9 \u4e2d\u6587 \U0001f600 \u00a0\u00ff", "caf\u00e9 \u4e2d\u6587 \U0001f600 \u00a0\u00ff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture cap(true);
        log::warn(c.value, {{"prompt", c.value}});
        auto recs = cap.records();
        ASSERT_EQ(recs.size(), 1u);
        const std::string& line = recs[0].line;
        EXPECT_EQ(*recs[0].field("prompt"), c.value);  // the record keeps the raw value
        ASSERT_TRUE(utf8::is_valid(line)) << line;
        for (size_t i = 0; i < line.size();) {
            char32_t cp;
            i += utf8::next_char(line, i, cp);
            EXPECT_FALSE(breaks_or_reorders(cp)) << std::hex << static_cast<unsigned>(cp) << " in " << line;
        }
        EXPECT_NE(line.find(": " + c.shown + " prompt="), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with("prompt=" + c.shown) || line.ends_with("prompt=\"" + c.shown + "\"")) << line;
    }
}

// A field value shows at most 4 KiB of itself, whatever outside input it carries; the cut falls
// between characters and between escapes, and ends in "…".
TEST(Log, LongFieldValuesAreCut) {
    const std::string mark = "\u2026";
    const std::string e_acute = "\xC3\xA9";
    std::string accents;
    for (int i = 0; i < 3000; ++i) accents += e_acute;
    struct Case {
        const char* name;
        std::string value;
        bool cut;
        std::string shown_prefix;  // what the line shows of the value, quotes included
    } cases[] = {
        {"4 KiB exactly", std::string(4096, 'a'), false, std::string(4096, 'a')},
        {"one byte more", std::string(4097, 'a'), true, std::string(4093, 'a') + mark},
        {"1 MB intent", std::string(1 << 20, 'i'), true, std::string(4093, 'i') + mark},
        {"two-byte characters", "x" + accents, true, "x" + accents.substr(0, 4092) + mark},
        {"cut inside a character", accents, true, accents.substr(0, 4092) + mark},
        {"control characters", std::string(5000, '\x01'), true, ""},
        {"blanks and quotes", std::string(3000, ' ') + std::string(3000, '"'), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture cap(true);
        log::warn("Intent vs behavior mismatch detected", {{"declared", c.value}, {"err", Error(c.value)}});
        auto recs = cap.records();
        ASSERT_EQ(recs.size(), 1u);
        for (const char* key : {"declared", "err"}) {
            const std::string& raw = *recs[0].field(key);
            EXPECT_LE(raw.size(), 4096u);
            EXPECT_EQ(raw.ends_with(mark), c.cut);
            if (!c.cut) EXPECT_EQ(raw, c.value);
        }
        const std::string& line = recs[0].line;
        const auto at = line.find(" declared=");
        ASSERT_NE(at, std::string::npos);
        const auto end = line.find(" err=", at);
        ASSERT_NE(end, std::string::npos);
        std::string shown = line.substr(at + 10, end - at - 10);
        if (shown.starts_with('"')) shown = shown.substr(1, shown.size() - 2);
        EXPECT_LE(shown.size(), 4096u);
        EXPECT_EQ(shown.ends_with(mark), c.cut);
        if (!c.shown_prefix.empty()) EXPECT_EQ(shown, c.shown_prefix);
        // Whole escapes only: no backslash left without what it escapes.
        const std::string before_mark = c.cut ? shown.substr(0, shown.size() - mark.size()) : shown;
        size_t backslashes = 0;
        while (backslashes < before_mark.size() && before_mark[before_mark.size() - 1 - backslashes] == '\\')
            ++backslashes;
        EXPECT_EQ(backslashes % 2, 0u);
        if (c.value[0] == '\x01') EXPECT_TRUE(before_mark.ends_with("\\u{1}"));
        EXPECT_LE(line.size(), 2 * 4096u + 200);
    }
}

TEST(Log, TargetsAndFilter) {
    EXPECT_EQ(log::target_of("/x/daemon/src/config/config.cpp"), "halvorin_daemon::config");
    EXPECT_EQ(log::target_of("/x/daemon/src/api/auth.cpp"), "halvorin_daemon::api::auth");
    EXPECT_EQ(log::target_of("/x/daemon/src/main/main.cpp"), "halvorin_daemon");
    log::set_filter("warn,halvorin_daemon::ipc=debug");
    EXPECT_FALSE(log::enabled(log::Level::Info, "halvorin_daemon::config"));
    EXPECT_TRUE(log::enabled(log::Level::Debug, "halvorin_daemon::ipc"));
    EXPECT_TRUE(log::enabled(log::Level::Error, "halvorin_daemon"));
    log::set_filter("info");
}

TEST(Error, ChainRendersOuterFirst) {
    Error e = Error::os(2, "open /nope");
    e.context("load config");
    EXPECT_EQ(e.to_string(), "load config: open /nope: No such file or directory (os error 2)");
    EXPECT_EQ(e.os_code(), 2);
    EXPECT_EQ(e.root(), "No such file or directory (os error 2)");
}
