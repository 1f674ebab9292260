#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/regex.hpp"

using namespace hv;
using regex::MultiRegex;
using regex::LiteralSet;
using regex::Regex;

namespace {

Regex re(std::string_view p) {
    auto r = Regex::compile(p);
    EXPECT_TRUE(r) << p << ": " << (r ? "" : r.error().to_string());
    return r ? std::move(*r) : *Regex::compile("x");
}

std::vector<std::string> all(const Regex& r, std::string_view text) {
    std::vector<std::string> out;
    r.for_each(text, [&](const regex::Match& m) {
        out.emplace_back(m.text(text));
        return true;
    });
    return out;
}

using IdEnd = std::pair<std::size_t, std::size_t>;

// Every (literal, end) a scan reports, checked to come in increasing order of end.
std::vector<IdEnd> literal_hits(const LiteralSet& set, std::string_view text) {
    std::vector<IdEnd> out;
    const auto outcome = set.scan(text, [&](std::size_t id, std::size_t end) {
        EXPECT_TRUE(out.empty() || out.back().second <= end) << "end " << end << " after " << out.back().second;
        out.emplace_back(id, end);
        return true;
    });
    EXPECT_EQ(outcome, LiteralSet::Outcome::finished);
    std::sort(out.begin(), out.end(), [](const IdEnd& a, const IdEnd& b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    return out;
}

}  // namespace

TEST(Regex, UnicodeClassesAndBoundaries) {
    struct Case {
        const char* pattern;
        const char* text;
        std::vector<std::string> matches;
    } cases[] = {
        {R"(\d+)", "a١٢٣b42", {"١٢٣", "42"}},
        {R"(\b(\d{3})-(\d{2})-(\d{4})\b)", "ssn 123-45-6789", {"123-45-6789"}},
        {R"(\b(\d{3})-(\d{2})-(\d{4})\b)", "١٢٣-٤٥-٦٧٨٩", {"١٢٣-٤٥-٦٧٨٩"}},
        // é is a word character: no boundary before the digits, and none inside them.
        {R"(\b(\d{3})-(\d{2})-(\d{4})\b)", "é123-45-6789", {}},
        {R"(\b(\d{3})-(\d{2})-(\d{4})\b)", "123-45-6789é", {}},
        {R"(\b(\d{13,19})\b)", std::string(20, '7').c_str(), {}},
        {R"(\b(\d{13,19})\b)", "x 4111111111111111.", {"4111111111111111"}},
        {R"(\b[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}\b)", "mail .john@example.com, ok", {"john@example.com"}},
        {R"(\b[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}\b)", "éjohn@example.com", {}},
        {R"(\w+)", "naïve_x ok", {"naïve_x", "ok"}},
        {R"(\s+)", "a\u00a0\u2003b", {"\u00a0\u2003"}},
        {R"([^\s]+)", "ab\u2003cd", {"ab", "cd"}},
        {R"(\u{200B}{2})", "a\u200b\u200bb", {"\u200b\u200b"}},
        {R"([\x20-\x7E]+)", "ab\u00e9c", {"ab", "c"}},
        {R"((?i)straße)", "STRASSE Straße STRAßE", {"Straße", "STRAßE"}},
        {R"((?i)k)", "\u212a", {"\u212a"}},
        {R"((?i)[^k]+)", "ak\u212aKb", {"a", "b"}},
        {R"(^ab$)", "ab", {"ab"}},
        {R"(\bfoo\B)", "foox foo", {"foo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
        EXPECT_EQ(all(re(c.pattern), c.text), c.matches);
    }
}

// The dialect's details that rule tables rely on, each against RE2's own ASCII reading.
TEST(Regex, DialectDetails) {
    struct Case {
        const char* pattern;
        std::string text;
        std::vector<std::string> matches;
    } cases[] = {
        // `$` is the very end of the text unless (?m) is given.
        {R"(\|\s*sh\s*$)", "curl x | sh\n", {"| sh\n"}},
        {R"(\|\s*sh\s*$)", "curl x | sh\nmore", {}},
        {R"((?m)sh$)", "sh\nmore", {"sh"}},
        // `.` stops at a line feed; a negated class does not.
        {R"(<!--.*?-->)", "<!-- a\nb -->", {}},
        {R"(\([^)]*\))", "(a\nb)", {"(a\nb)"}},
        // Escapes: \x22, \" inside brackets, \x{...}; [+-=] is the range from + to =.
        {R"(['\x22]x)", "\"x 'x", {"\"x", "'x"}},
        {R"([\"]x)", "\"x", {"\"x"}},
        {R"(\x{e007f})", "a\U000E007Fb", {"\U000E007F"}},
        {R"(chmod\s+[ugo]*[+-=]*s)", "chmod ,s chmod u+s chmod s", {"chmod ,s", "chmod u+s", "chmod s"}},
        // Unicode White_Space, which RE2's \s lacks in part (\v, U+0085, U+00A0).
        {R"(a\sb)", "a\vb a\u0085b a\u00a0b a\u2028b", {"a\vb", "a\u0085b", "a\u00a0b", "a\u2028b"}},
        {R"(a[\s]b)", "a\u00a0b", {"a\u00a0b"}},
        {R"(a\Sb)", "a\u00a0b a\u00e9b", {"a\u00e9b"}},
        {R"([^\s]+)", "x\u0085y", {"x", "y"}},
        {R"(\d+)", "\u0663\u0664", {"\u0663\u0664"}},
        {R"([\w.-]+)", "\u00e4b.c-d", {"\u00e4b.c-d"}},
        {R"([^\w]+)", "a\u00e4 -b", {" -"}},
        // Unicode simple case folding.
        {R"((?i)sudo)", "\u017fudo SUDO", {"\u017fudo", "SUDO"}},
        {R"((?i)kube)", "\u212aUBE", {"\u212aUBE"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
        EXPECT_EQ(all(re(c.pattern), c.text), c.matches);
    }
}

// \b is a Unicode word boundary wherever a rule has it: leading, trailing and after a
// repetition inside the expression.
TEST(Regex, WordBoundariesInRules) {
    struct Case {
        const char* pattern;
        std::string text;
        std::vector<std::string> matches;
    } cases[] = {
        // Leading: the character before the match decides; an ASCII letter after a non-ASCII
        // one is no boundary.
        {R"((?i)\b(?:rm|del)\s+-r)", "rm -r", {"rm -r"}},
        {R"((?i)\b(?:rm|del)\s+-r)", "\u00e4rm -r x rm -r", {"rm -r"}},
        {R"((?i)\b(?:rm|del)\s+-r)", "-rm -r", {"rm -r"}},
        {R"(\b(?:rm|del)\s+-r)", "rm -r rm -r", {"rm -r", "rm -r"}},
        // Trailing: a non-word character or the end of the text follows, outside the match.
        {R"(curl\s+[^|]*-k\b)", "curl -k", {"curl -k"}},
        {R"(curl\s+[^|]*-k\b)", "curl -k\u00e9", {}},
        {R"(curl\s+[^|]*-k\b)", "curl -k -kx", {"curl -k"}},
        {R"(sudo\s+su\b)", "sudo su\nsudo sux", {"sudo su"}},
        // Inner, after a lazy repetition that follows a non-word character: it may be empty.
        {R"(\}.*?\bdrop\b)", "}drop", {"}drop"}},
        {R"(\}.*?\bdrop\b)", "} a drop drop", {"} a drop"}},
        {R"(\}.*?\bdrop\b)", "} \u00e4drop", {}},
        {R"(\}.*?\bdrop\b)", "} \u00e4drop drop", {"} \u00e4drop drop"}},
        {R"(\}.*\bdrop)", "} drop drop", {"} drop drop"}},
        // Inner, after a repetition that follows a word character: it must end on a non-word one.
        {R"(y[^\n]{0,5}\bgo)", "ygo", {}},
        {R"(y[^\n]{0,5}\bgo)", "y go", {"y go"}},
        {R"(y[^\n]{0,5}\bgo)", "y \u00e4go", {}},
        {R"(y[^\n]{0,5}\bgo)", "y-----go", {"y-----go"}},
        {R"(y[^\n]{0,5}\bgo)", "y------go", {}},
        {R"(;\s*\brm\s+-)", ";rm - ; rm -", {";rm -", "; rm -"}},
        {R"(;\s*\brm\s+-)", ";\u00e4rm -", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
        EXPECT_EQ(all(re(c.pattern), c.text), c.matches);
    }
}

TEST(Regex, GroupsKeepTheirNumbers) {
    auto r = re(R"(\b(\d{3})-(\d{2})-(\d{4})\b)");
    std::string t = "id 123-45-6789 end";
    auto m = r.find(t);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text(t), "123-45-6789");
    EXPECT_EQ(m->text(t, 3), "6789");
    EXPECT_EQ(r.group_count(), 3u);
}

TEST(Regex, RefusesWhatItCannotHonour) {
    struct Case {
        const char* pattern;
        const char* error;
    } cases[] = {
        {R"((a)\1)", "unsupported regex construct '\\1' at offset 3"},
        {R"(foo(?=bar))", "unsupported regex construct '(?=' at offset 3"},
        {R"(x(?<!y))", "unsupported regex construct '(?<!' at offset 1"},
        {R"(a\bb)", "unsupported regex construct '\\b' at offset 1"},
        {R"(\bfoo|bar)", "unsupported regex construct '\\b' at offset 0"},
        {R"(x[.a]\b)", "unsupported regex construct '\\b' at offset 5"},
        {R"(\b)", "unsupported regex construct '\\b' at offset 0"},
        {R"([a[b]])", "unsupported regex construct '[' at offset 2"},
        // Inner \b where the character before it is not known from the expression.
        {R"((?i)\s*\bfoo)", "unsupported regex construct '\\b' at offset 7"},
        {R"((?:a|-)x*\bfoo)", "unsupported regex construct '\\b' at offset 9"},
        {R"(a.*\b-)", "unsupported regex construct '\\b' at offset 3"},
    };
    for (const auto& c : cases) {
        auto r = Regex::compile(c.pattern);
        ASSERT_FALSE(r) << c.pattern;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    auto broken = Regex::compile("(unbalanced");
    ASSERT_FALSE(broken);
    EXPECT_FALSE(broken.error().to_string().empty());
}

TEST(Regex, FullMatchHonoursBoundaries) {
    EXPECT_TRUE(re("^AKIA[0-9A-Z]{16}$").full_match("AKIAIOSFODNN7EXAMPLE"));
    EXPECT_FALSE(re("^AKIA[0-9A-Z]{16}$").full_match("XAKIAIOSFODNN7EXAMPLE"));
    EXPECT_TRUE(re(R"(\b\d+\b)").full_match("123"));
    EXPECT_FALSE(re(R"(\d+)").full_match("123a"));
}

// Hyperscan names candidates, RE2 confirms: equal to RE2 alone on every row.
TEST(MultiRegex, CandidatesCoverEveryMatch) {
    std::vector<Regex> rows = {re(R"(\b(\d{3})-(\d{2})-(\d{4})\b)"), re("(?i)secret\\s*="), re("AKIA[0-9A-Z]{16}"),
                               re("a*"), re("(?i)k+"), re(R"(\bfoo\b)"), re("(?i)sudo\\s+su\\b"),
                               re("(?i)\u00e9t\u00e9"), re(R"((?i)\}.*?\bdrop\b)")};
    MultiRegex multi(rows);
    const std::string texts[] = {"ssn 123-45-6789 and secret = x", "é123-45-6789", "\u212a K k", "AKIAIOSFODNN7EXAMPLE",
                                 "nothing", "", "foofoo foo", "\u017fudo\u00a0\u017fu", "\u00c9T\u00c9",
                                 "} x DROP", "} \u00e4drop"};
    for (const auto& t : texts) {
        auto cand = multi.candidate_rows(t);
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].is_match(t)) EXPECT_TRUE(cand[i]) << "row " << i << " on " << t;
    }
    if (regex::hyperscan_available()) EXPECT_GE(multi.accelerated_rows(), 4u);
}

TEST(Regex, LinearOnLongRuns) {
    std::vector<std::string> inputs = {std::string(1 << 20, '7'), std::string(1 << 20, 'a')};
    std::string dots;
    for (int i = 0; i < (1 << 19); ++i) dots += "a.";
    inputs.push_back(dots);
    std::string accented = "é" + std::string(1 << 20, 'a');
    inputs.push_back(accented);
    std::string after_letters;
    while (after_letters.size() < (1u << 20)) after_letters += "\u00e4rm -rf /";
    inputs.push_back(after_letters);
    EXPECT_EQ(re(R"((?i)\b(?:rm|del|erase)\s+[^|]*-(?:r|rf|fr)\s+[/~])").count(after_letters), 0u);
    auto card = re(R"(\b(\d{13,19})\b)");
    auto email = re(R"(\b[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}\b)");
    auto phone = re(R"(\b\d{3}[-.]?\d{3}[-.]?\d{4}\b)");
    for (const auto& in : inputs) {
        EXPECT_EQ(card.count(in), 0u);
        EXPECT_EQ(email.count(in), 0u);
        EXPECT_EQ(phone.count(in), 0u);
    }
}

namespace {

struct Found {
    std::vector<std::size_t> spans;  // begin, end of every group, -1 for a group that did not take part
    bool operator==(const Found&) const = default;
};

std::vector<Found> matches_of(const Regex& r, std::string_view text, const regex::Candidates* where) {
    std::vector<Found> out;
    auto keep = [&](const regex::Match& m) {
        Found f;
        for (const auto& g : m.groups) {
            f.spans.push_back(g.matched ? g.begin : std::size_t(-1));
            f.spans.push_back(g.matched ? g.end : std::size_t(-1));
        }
        out.push_back(std::move(f));
        return true;
    };
    if (where) {
        r.for_each(text, *where, keep);
    } else {
        r.for_each(text, keep);
    }
    return out;
}

// Texts made of the rows' own samples, near misses, separators (or none: adjacent matches) and
// multibyte characters, including digits and letters of other scripts.
std::string random_text(std::mt19937& rng) {
    static const std::vector<std::string> tokens = {
        "123-45-6789", "١٢٣-٤٥-٦٧٨٩", "4111111111111111", "42222222222222222222", "john@example.com",
        "a.b-c%d@sub.example.org", "x@y.z", "555-123-4567", "555.123.4567", "5551234567", "10.0.0.42",
        "999.999.999.999.1", "foo", "foofoo", "ab", "kK\u212a", "\u017f", "delete", "x12y", "x12345y", "AKIA1234",
        "é", "ééé", "١", "-", ".", "@", " ", " ", "\n", "_", "7", "12", "é1", "日本", "\u00a0"};
    std::uniform_int_distribution<std::size_t> pick(0, tokens.size() - 1), len(0, 40);
    std::string t;
    for (std::size_t i = 0, n = len(rng); i < n; ++i) t += tokens[pick(rng)];
    return t;
}

std::vector<Regex> window_rows() {
    return {re(R"(\b(\d{3})-(\d{2})-(\d{4})\b)"),
            re(R"(\b(\d{13,19})\b)"),
            re(R"(\b[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}\b)"),
            re(R"(\b\d{3}[-.]?\d{3}[-.]?\d{4}\b)"),
            re(R"(\b(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})\b)"),
            re(R"(\bfoo\b)"),
            re(R"(\Bo)"),
            re("(?i)k+"),
            re(R"(x(\d{2,4})y)"),
            re("a*"),
            re(R"( [^\n]{0,6}\bdelete)"),
            re("^AKIA[0-9]{4}"),
            re(R"(é+\b)")};
}

}  // namespace

TEST(Regex, FindUpToAnEndKeepsTheTextAround) {
    const auto foo = re(R"(\bfoo\b)");
    EXPECT_FALSE(foo.find("xfoo bar", 1, 5));         // the x before still counts
    EXPECT_FALSE(foo.find("foo bar", 0, 3));          // the character after must lie before the end
    ASSERT_TRUE(foo.find("foo bar", 0, 4));
    EXPECT_EQ(foo.find("foo bar", 0, 4)->end(), 3u);
    ASSERT_TRUE(foo.find("a foo", 1, 5));             // the end of the text is a boundary
    EXPECT_EQ(foo.find("a foo", 1, 5)->begin(), 2u);
    EXPECT_FALSE(re("^ab").find("xab", 1, 3));        // ^ is the text's start, not the search's
    EXPECT_FALSE(re(R"(\d{3}$)").find("1234", 0, 3));
    EXPECT_EQ(re(R"(\d+)").find("12345", 1, 3)->text("12345"), "23");
    if (const auto most = re(R"(\b\d{3}-\d{2}\b)").max_match_bytes()) {
        EXPECT_EQ(*most, 21u);  // \d may be a four-byte digit
    } else {
        ADD_FAILURE() << "bounded expression without a bound";
    }
    EXPECT_FALSE(re(R"(a+b)").max_match_bytes());
    EXPECT_EQ(re(R"((?:ab|é){2})").max_match_bytes(), std::optional<std::size_t>(4));
}

// Searching only the windows finds exactly what the whole text gives, before and after edits.
TEST(MultiRegex, WindowsHoldEveryMatch) {
    const auto rows = window_rows();
    MultiRegex multi(rows);
    std::mt19937 rng(20261216);
    std::size_t windowed = 0;
    for (int round = 0; round < 600; ++round) {
        const std::string text = random_text(rng);
        SCOPED_TRACE(text);
        const auto cand = multi.windows(text);
        ASSERT_EQ(cand.size(), rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r) {
            SCOPED_TRACE("row " + std::to_string(r));
            for (std::size_t i = 0; i < cand[r].windows.size(); ++i) {
                const auto& w = cand[r].windows[i];
                EXPECT_LE(w.begin, w.end);
                EXPECT_LE(w.end, text.size());
                if (i > 0) {
                    EXPECT_GT(w.begin, cand[r].windows[i - 1].end);
                }
            }
            if (!cand[r].anywhere) ++windowed;
            EXPECT_EQ(matches_of(rows[r], text, &cand[r]), matches_of(rows[r], text, nullptr));
        }

        // Replace a few matches and other spans, as a redaction does, then ask again.
        std::vector<regex::Edit> edits;
        std::string edited;
        std::size_t pos = 0;
        std::uniform_int_distribution<int> coin(0, 3);
        // Masks, removals, and texts that make new matches of other rows where none were.
        static const std::string masks[] = {"***-**-", "", "1", "é", "(***) ***-", "@x.org", "12-34", "foo",
                                            "x12", "2y", "ééé", "555-123-4567", "a@b.co", "4111111111111111"};
        std::uniform_int_distribution<std::size_t> mask(0, std::size(masks) - 1);
        rows[round % rows.size()].for_each(text, [&](const regex::Match& m) {
            if (coin(rng) == 0) return true;
            edited.append(text, pos, m.begin() - pos);
            const std::string& rep = masks[mask(rng)];
            edited += rep;
            edits.push_back({m.begin(), m.end(), rep.size()});
            pos = m.end();
            return true;
        });
        edited.append(text, pos);
        std::vector<bool> wanted(rows.size());
        // Row 2 has no bounded length: wanting it means a whole scan.
        for (std::size_t r = 0; r < rows.size(); ++r) wanted[r] = coin(rng) != 0 && (r != 2 || round % 3 == 0);
        const auto after = multi.windows_after(edited, edits, cand, wanted);
        ASSERT_EQ(after.size(), rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r) {
            SCOPED_TRACE("after edits, row " + std::to_string(r) + " in " + edited);
            if (!wanted[r]) {
                EXPECT_TRUE(after[r].anywhere);
                continue;
            }
            for (std::size_t i = 1; i < after[r].windows.size(); ++i)
                EXPECT_GT(after[r].windows[i].begin, after[r].windows[i - 1].end);
            EXPECT_EQ(matches_of(rows[r], edited, &after[r]), matches_of(rows[r], edited, nullptr));
        }
    }
    if (regex::hyperscan_available()) {
        EXPECT_GT(windowed, 600u * 8);
    }
}

TEST(LiteralSet, ReportsEveryMatchOfEveryLiteral) {
    if (!regex::hyperscan_available()) GTEST_SKIP() << "Hyperscan does not run on this CPU";
    using namespace std::string_view_literals;
    const std::string_view literals[] = {"ab"sv, "b"sv, "abc"sv, "\0x"sv, "\u00e9t\u00e9"sv, "a.c"sv};
    const LiteralSet set(literals);
    ASSERT_TRUE(set.accelerated());
    // Overlapping matches all come, NUL is a byte like any other, "." is no wildcard.
    EXPECT_EQ(literal_hits(set, "xabcab\0x \u00e9t\u00e9 abc a.c"sv),
              (std::vector<IdEnd>{{0, 3}, {1, 3}, {2, 4}, {0, 6}, {1, 6}, {3, 8}, {4, 14}, {0, 17}, {1, 17},
                                  {2, 18}, {5, 22}}));
    EXPECT_EQ(literal_hits(set, "nothing here"), std::vector<IdEnd>{});
    EXPECT_EQ(literal_hits(set, ""), std::vector<IdEnd>{});
}

TEST(LiteralSet, CaselessAndFirstOnly) {
    if (!regex::hyperscan_available()) GTEST_SKIP() << "Hyperscan does not run on this CPU";
    const std::string_view literals[] = {"Ab", "\u00c9"};
    const std::string text = "ab AB aB Ab \u00e9 \u00c9 \u00c9";
    struct Case {
        LiteralSet::Options options;
        std::vector<IdEnd> hits;
    } cases[] = {
        {{}, {{0, 11}, {1, 17}, {1, 20}}},
        {{.caseless = true}, {{0, 2}, {0, 5}, {0, 8}, {0, 11}, {1, 17}, {1, 20}}},  // ASCII letters only
        {{.first_only = true}, {{0, 11}, {1, 17}}},
        {{.caseless = true, .first_only = true}, {{0, 2}, {1, 17}}},
    };
    for (const auto& c : cases) {
        const LiteralSet set(literals, c.options);
        EXPECT_EQ(literal_hits(set, text), c.hits) << c.options.caseless << c.options.first_only;
    }
}

TEST(LiteralSet, TheCallerStopsTheScan) {
    if (!regex::hyperscan_available()) GTEST_SKIP() << "Hyperscan does not run on this CPU";
    const std::string_view literals[] = {"SSL"};
    const LiteralSet set(literals);
    std::vector<std::size_t> ends;
    const auto outcome = set.scan("xSSL SSL SSL", [&](std::size_t, std::size_t end) {
        ends.push_back(end);
        return ends.size() < 2;
    });
    EXPECT_EQ(outcome, LiteralSet::Outcome::stopped);
    EXPECT_EQ(ends, (std::vector<std::size_t>{4, 8}));
}

TEST(LiteralSet, WithoutADatabaseEveryScanFails) {
    const LiteralSet none(std::span<const std::string_view>{});
    EXPECT_FALSE(none.accelerated());
    bool called = false;
    const auto fn = [&](std::size_t, std::size_t) { return called = true; };
    EXPECT_EQ(none.scan("anything", fn), LiteralSet::Outcome::failed);
    EXPECT_EQ(none.scan("", fn), LiteralSet::Outcome::failed);
    EXPECT_FALSE(called);

    const std::string_view with_empty[] = {"a", ""};
    const LiteralSet refused(with_empty);
    EXPECT_FALSE(refused.accelerated());
    EXPECT_EQ(refused.scan("a", fn), LiteralSet::Outcome::failed);
    EXPECT_FALSE(called);
}

// Threads scan the same sets at once, each with its own scratch space; a set made after another
// one died gets a scratch of its own, not the dead set's.
TEST(LiteralSet, ThreadsAndSetsEachHaveTheirOwnScratch) {
    if (!regex::hyperscan_available()) GTEST_SKIP() << "Hyperscan does not run on this CPU";
    const std::string_view short_words[] = {"ab", "cd"};
    const std::string_view long_words[] = {"a much longer literal than the others", "cd", "xyz"};
    const LiteralSet a(short_words);
    const LiteralSet b(long_words);
    std::string text;
    for (int i = 0; i < 200; ++i) text += "ab cd xyz a much longer literal than the others ";
    const auto want_a = literal_hits(a, text);
    const auto want_b = literal_hits(b, text);
    ASSERT_EQ(want_a.size(), 400u);
    ASSERT_EQ(want_b.size(), 600u);

    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                if (literal_hits(a, text) != want_a) ++wrong[t];
                if (literal_hits(b, text) != want_b) ++wrong[t];
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));

    for (int round = 0; round < 3; ++round) {
        auto small = std::make_unique<LiteralSet>(std::span<const std::string_view>(short_words));
        EXPECT_EQ(literal_hits(*small, text), want_a);
        small.reset();
        const LiteralSet large(long_words);
        EXPECT_EQ(literal_hits(large, text), want_b);
    }
}
