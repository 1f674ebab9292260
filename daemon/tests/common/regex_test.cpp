#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/regex.hpp"

using namespace hv;
using regex::MultiRegex;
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
