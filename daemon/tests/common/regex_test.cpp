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
                               re("a*"), re("(?i)k+"), re(R"(\bfoo\b)")};
    MultiRegex multi(rows);
    const std::string texts[] = {"ssn 123-45-6789 and secret = x", "é123-45-6789", "\u212a K k", "AKIAIOSFODNN7EXAMPLE",
                                 "nothing", "", "foofoo foo"};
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
    auto card = re(R"(\b(\d{13,19})\b)");
    auto email = re(R"(\b[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}\b)");
    auto phone = re(R"(\b\d{3}[-.]?\d{3}[-.]?\d{4}\b)");
    for (const auto& in : inputs) {
        EXPECT_EQ(card.count(in), 0u);
        EXPECT_EQ(email.count(in), 0u);
        EXPECT_EQ(phone.count(in), 0u);
    }
}
