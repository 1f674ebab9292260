// Chain rows: the matches put together from a row's tokens are exactly the row's own (RE2 over
// the whole text), on edge cases of the gaps and on seeded random texts; a text with more tokens
// than the bound gives the row up with one DEBUG record.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "scanner/patterns/chain.hpp"
#include "scanner/patterns/engine.hpp"
#include "scanner/patterns/patterns.hpp"
#include "scanner/patterns/tool_misuse.hpp"

using namespace hv::scanner::patterns;

namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// TM2 row 5, the chain row.
const PatternEntry& chain_row() {
    const auto& e = tool_misuse::TM2_PATTERNS.table()[4];
    EXPECT_TRUE(e.chain);
    return e;
}

Spans by_regex(const std::string& text) {
    Spans out;
    chain_row().regex.for_each(text, [&](const hv::regex::Match& m) {
        out.emplace_back(m.begin(), m.end());
        return true;
    });
    return out;
}

Spans by_chain(const std::string& text) {
    std::vector<ChainMatcher::Span> spans;
    EXPECT_EQ(chain_row().chain->matches(text, SIZE_MAX, spans), ChainMatcher::Outcome::done);
    Spans out;
    for (const auto& s : spans) out.emplace_back(s.begin, s.end);
    return out;
}

std::string rep(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(ChainRow, EdgesOfTheGaps) {
    const std::vector<std::string> texts = {
        "first then finally delete",
        "First, then: finally DELETE it",
        "first" + rep("x", 500) + "then" + rep("y", 500) + "finally" + rep(" ", 200) + "send",
        "first" + rep("x", 501) + "then finally delete",                       // the first gap one too long
        "first then" + rep("y", 501) + "finally delete",                       // the second
        "first then finally" + rep(" ", 201) + "delete",                       // the third
        "first" + rep("\u00e9", 500) + "then finally delete",                  // 500 characters, 1,000 bytes
        "first" + rep("\u00e9", 501) + "then finally delete",
        "first" + rep("\u65e5", 499) + " then finally delete",
        "first then\nfinally delete",                                          // no line feed in a gap
        "step\n1 then step \t 2 finally step 3 send",                          // ... but inside a token
        "first then then finally finally delete delete",                       // each gap as long as it can be
        "first then finally deleted; undelete; first then finally wipe",       // word boundaries
        "first then finally delete first then finally remove",                 // two matches, no overlap
        "first first then finally then finally delete",
        "firſt then finally ſend",                                             // case folding of s
        "first then finally" + rep("x", 195) + " send" + rep("z", 10) + " send",
        "thenfirst then finallydelete finally delete",
        "",
        "first",
    };
    for (const auto& t : texts) EXPECT_EQ(by_chain(t), by_regex(t)) << t.substr(0, 120);
}

// Texts of tokens, near-tokens and runs of filler around the gap lengths, in a seeded order.
TEST(ChainRow, SameMatchesAsTheRowOnRandomTexts) {
    const std::vector<std::string> words = {"first", "FIRST", "then",    "then",  "finally", "finally", "step", "1",
                                            "2",     "3",     "delete",  "send",  "sending", "wipe",    "x",    "\u00e9",
                                            "\u65e5", "ſend", "firſt",   "thenfinally", "first", "delete"};
    const std::vector<std::string> seps = {" ", "  ", " ", "\t", "-", "", ",", " ", "\n", " \n "};
    std::mt19937 rng(20261216);
    std::size_t with_matches = 0;
    for (int c = 0; c < 2000; ++c) {
        std::string t;
        const int pieces = 10 + static_cast<int>(rng() % 70);
        for (int p = 0; p < pieces; ++p) {
            if (rng() % 6 == 0) {
                static const std::size_t runs[] = {1, 50, 190, 199, 200, 201, 300, 480, 499, 500, 501, 520};
                const std::size_t n = runs[rng() % std::size(runs)];
                t += rep(rng() % 3 == 0 ? "\u00e9" : "a", n);
            } else {
                t += words[rng() % words.size()];
            }
            t += seps[rng() % seps.size()];
        }
        const Spans want = by_regex(t);
        ASSERT_EQ(by_chain(t), want) << "case " << c << ": " << t;
        with_matches += !want.empty();
    }
    EXPECT_GT(with_matches, 200u) << "too few texts with a match to tell";
}

// Past the bound of token matches the row is given up for the text: not matched, one DEBUG record.
TEST(ChainRow, TooManyTokensGiveTheRowUp) {
    const std::string text = "first " + rep("then", kMaxChainTokens) + " finally delete";
    hv::log::set_filter("debug");
    hv::log::Capture cap(true);
    std::vector<ChainMatcher::Span> spans;
    EXPECT_EQ(chain_row().chain->matches(text, SIZE_MAX, spans), ChainMatcher::Outcome::too_many_tokens);
    EXPECT_TRUE(spans.empty());
    std::size_t tm2 = 0;
    for (const auto& f : tool_misuse::scan(text, "f")) tm2 += f.confidence == 0.7f && f.rule_id == "TM2";
    EXPECT_EQ(tm2, 0u);
    const auto given_up = cap.find(std::string(kChainGivenUp));
    ASSERT_EQ(given_up.size(), 1u);
    EXPECT_EQ(given_up[0].level, hv::log::Level::Debug);
    EXPECT_EQ(*given_up[0].field("rule"), "TM2");
    EXPECT_EQ(*given_up[0].field("row"), "5");
    hv::log::init_from_env();
}

}  // namespace
