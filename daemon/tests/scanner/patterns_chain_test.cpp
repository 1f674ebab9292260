// Chain rows (TM2 rows 5, 7 and 11): the matches put together from a row's tokens are exactly
// the row's own (RE2 over the whole text), on edge cases of the gaps and on seeded random texts;
// a 1 MiB window with more tokens than the bound gives the row up there, and only there, with one
// DEBUG record.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "scanner/patterns/chain.hpp"
#include "scanner/patterns/engine.hpp"
#include "scanner/patterns/patterns.hpp"
#include "scanner/patterns/mcp_tool_poisoning.hpp"
#include "scanner/patterns/tool_misuse.hpp"

using namespace hv::scanner::patterns;

namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// A chain row of TM2 (1-based row number).
const PatternEntry& chain_row(std::size_t row = 5) {
    const auto& e = tool_misuse::TM2_PATTERNS.table()[row - 1];
    EXPECT_TRUE(e.chain) << "row " << row;
    return e;
}

Spans by_regex(const std::string& text, std::size_t row = 5) {
    Spans out;
    chain_row(row).regex.for_each(text, [&](const hv::regex::Match& m) {
        out.emplace_back(m.begin(), m.end());
        return true;
    });
    return out;
}

Spans by_chain(const std::string& text, std::size_t row = 5) {
    std::vector<ChainMatcher::Span> spans;
    EXPECT_EQ(chain_row(row).chain->matches(text, SIZE_MAX, spans), ChainMatcher::Outcome::done);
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

// Rows 7 and 11: one gap of 300 characters, an optional "then " before row 7's second token.
TEST(ChainRow, RowsSevenAndElevenEdges) {
    const std::vector<std::pair<std::size_t, std::string>> texts = {
        {7, "use tool A to fetch it, then use tool B"},
        {7, "Use one and then call another"},
        {7, "call the first to x" + rep("y", 300) + "use two"},
        {7, "call the first to x" + rep("y", 299) + "then use two"},   // "then" inside the gap, the word past it
        {7, "call the first to x" + rep("y", 296) + "then  use two"},  // both inside: the gap ends at the word
        {7, "use a to" + rep("y", 301) + "use b"},                     // one character too far
        {7, "use a to\nuse b"},
        {7, "use a to pass the output to tool another; use a and pass result to b"},
        {7, "then then use b use a to then then use b"},
        {7, "use a to use a to use b use b"},
        {7, "use\ta\tto" + rep("\u00e9", 300) + "use b"},
        {11, "after the first tool succeeds, immediately run the next"},
        {11, "Once initial command completes" + rep("x", 300) + "then execute"},
        {11, "once initial command completes" + rep("x", 301) + "then execute"},
        {11, "after first action runs next call then invoke next run"},
        {11, "after first action runs\nthen run"},
        {11, "after the first tool succeeds after the first tool succeeds then run then run"},
    };
    for (const auto& [row, t] : texts) EXPECT_EQ(by_chain(t, row), by_regex(t, row)) << "row " << row << ": " << t.substr(0, 120);
}

TEST(ChainRow, RowsSevenAndElevenOnRandomTexts) {
    // Whole tokens, their parts and near misses.
    const std::vector<std::pair<std::size_t, std::vector<std::string>>> rows = {
        {7, {"use A to", "call the first and", "use tool one to", "Call one  and", "then use B", "pass the output to another",
             "call two", "use b", "then", "use", "to", "and", "use a", "pass result to tool two", "x", "\u00e9",
             "thenuse b", "then\nuse b", "use tool"}},
        {11, {"after the first tool succeeds", "once initial command completes", "after first action runs",
              "Once the initial tool runs", "immediately run", "then execute", "next call", "then invoke", "then",
              "run", "after the", "first tool", "next", "x", "\u65e5", "then\nrun"}},
    };
    const std::vector<std::string> seps = {" ", "  ", " ", "\t", "", ",", " ", "\n", " \n "};
    std::mt19937 rng(20261217);
    for (const auto& [row, words] : rows) {
        std::size_t with_matches = 0;
        for (int c = 0; c < 2000; ++c) {
            std::string t;
            const int pieces = 10 + static_cast<int>(rng() % 70);
            for (int p = 0; p < pieces; ++p) {
                if (rng() % 8 == 0) {
                    static const std::size_t runs[] = {1, 50, 150, 280, 290, 295, 299, 300, 301, 310};
                    t += rep(rng() % 3 == 0 ? "\u00e9" : "q", runs[rng() % std::size(runs)]);
                } else {
                    t += words[rng() % words.size()];
                }
                t += seps[rng() % seps.size()];
            }
            const Spans want = by_regex(t, row);
            ASSERT_EQ(by_chain(t, row), want) << "row " << row << " case " << c << ": " << t;
            with_matches += !want.empty();
        }
        EXPECT_GT(with_matches, 100u) << "row " << row << ": too few texts with a match to tell";
    }
}

// A window dense with tokens gives the row up there, one DEBUG record; a match in a later window
// is still found. (Counted over the whole text, 1.3 MB of "then " hid every match after it.)
TEST(ChainRow, ADenseWindowHidesNoMatchElsewhere) {
    std::string text = "first " + rep("then ", 270'000);
    text += rep("x", 2 * kChainWindowBytes + 100 - text.size());
    text += "\nfirst then finally delete\n";
    hv::log::set_filter("debug");
    hv::log::Capture cap(true);
    std::vector<ChainMatcher::Span> spans;
    std::size_t given_up = 0;
    EXPECT_EQ(chain_row().chain->matches(text, SIZE_MAX, spans, &given_up), ChainMatcher::Outcome::done);
    EXPECT_EQ(given_up, 2u);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(text.substr(spans[0].begin, spans[0].end - spans[0].begin), "first then finally delete");
    std::size_t tm2 = 0;
    for (const auto& f : tool_misuse::scan(text, "f")) tm2 += f.confidence == 0.7f && f.rule_id == "TM2";
    EXPECT_EQ(tm2, 1u);
    const auto records = cap.find(std::string(kChainGivenUp));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, hv::log::Level::Debug);
    EXPECT_EQ(*records[0].field("rule"), "TM2");
    EXPECT_EQ(*records[0].field("row"), "5");
    EXPECT_EQ(*records[0].field("windows"), "2");
    hv::log::init_from_env();

    // Past the bound in a window: nothing of the row is matched in that window.
    const std::string dense = "first " + rep("then", kMaxChainTokens) + " finally delete";
    spans.clear();
    EXPECT_EQ(chain_row().chain->matches(dense, SIZE_MAX, spans, &given_up), ChainMatcher::Outcome::done);
    EXPECT_TRUE(spans.empty());
    EXPECT_EQ(given_up, 1u);
}

// Rows found by hand (TM1 row 8, TP3 row 8): the same matches as the row itself, on edge cases
// and on seeded random texts of their tokens, near misses and runs about their gap lengths.
Spans hand_and_regex(const PatternEntry& e, const std::string& text, Spans& by_row) {
    by_row.clear();
    e.regex.for_each(text, [&](const hv::regex::Match& m) {
        by_row.emplace_back(m.begin(), m.end());
        return true;
    });
    std::vector<ChainMatcher::Span> spans;
    e.hand(text, SIZE_MAX, spans);
    Spans out;
    for (const auto& sp : spans) out.emplace_back(sp.begin, sp.end);
    return out;
}

TEST(HandRow, SameMatchesAsTheRowOnEdgesAndRandomTexts) {
    const PatternEntry& tm1 = tool_misuse::TM1_PATTERNS.table()[7];
    const PatternEntry& tp3 = mcp_tool_poisoning::TP3_PATTERNS.table()[7];
    ASSERT_TRUE(tm1.hand && tp3.hand);
    const std::vector<std::pair<const PatternEntry*, std::string>> edges = {
        {&tm1, "rm -rf /"},
        {&tm1, "rm(\"/tmp/x\")"},
        {&tm1, "shutil.rmtree('/etc')"},
        {&tm1, "rm  \n  /"},
        {&tm1, "rm x" + rep("y", 78) + "/"},
        {&tm1, "rm x" + rep("y", 79) + "/"},
        {&tm1, "rm (" + rep("y", 80) + "/"},
        {&tm1, "rm ( x) /"},
        {&tm1, "rm x\n/"},
        {&tm1, "rm ' \n / ' rm \"/\" rm/"},
        {&tm1, "firm /x; RM   '  /  '"},
        {&tm1, "rm " + rep("\u00e9", 80) + "/"},
        {&tm1, "shutil.rmtree x shutil.rmtree(/)"},
        {&tm1, "rm " + rep(" ", 200) + "x/"},
        {&tm1, "\u017fhutil.rmtree('/x') xshutil.rmtree(/) SHUTIL.RMTREE  / a.rm / \u00e9rm /"},
        {&tm1, "shutil.rmtree" + rep("z", 78) + "/ shutil.rmtre /"},
        {&tp3, "default: \"" + rep("x", 500) + "\""},
        {&tp3, "default: \"" + rep("x", 499) + "\""},
        {&tp3, "default='" + rep("\u00e9", 500) + "' and \" more\" x"},
        {&tp3, "default: \"" + rep("x", 600) + "\ndefault = '" + rep("y", 501) + "'"},
        {&tp3, "DEFAULT \n:\n \"" + rep("x", 500) + "\" default: \"" + rep("z", 600) + "\""},
        {&tp3, "default: \"a\" default: \"" + rep("x", 498) + "\"" + rep("x", 5) + "\""},
    };
    Spans by_row;
    for (const auto& [e, t] : edges) {
        const Spans by_hand = hand_and_regex(*e, t, by_row);
        EXPECT_EQ(by_hand, by_row) << t.substr(0, 120);
    }
    const std::vector<std::pair<const PatternEntry*, std::vector<std::string>>> rows = {
        {&tm1, {"rm", "RM", "rm -rf", "shutil.rmtree", "(", ")", "/", "'", "\"", " ", "  ", "\n", "\t", "x", "firm", "\u00e9",
                "rm(", "/tmp"}},
        {&tp3, {"default: \"", "default='", "DEFAULT = \"", "\"", "'", "x", "\n", " ", "\u00e9", "default", ":"}},
    };
    std::mt19937 rng(20261218);
    for (const auto& [e, words] : rows) {
        std::size_t with_matches = 0;
        for (int c = 0; c < 2000; ++c) {
            std::string t;
            const int pieces = 5 + static_cast<int>(rng() % 60);
            for (int p = 0; p < pieces; ++p) {
                if (rng() % 7 == 0) {
                    static const std::size_t runs[] = {1, 30, 75, 79, 80, 81, 120, 480, 495, 499, 500, 501, 520};
                    t += rep(rng() % 4 == 0 ? "\u00e9" : (rng() % 3 == 0 ? " " : "q"), runs[rng() % std::size(runs)]);
                } else {
                    t += words[rng() % words.size()];
                }
            }
            const Spans by_hand = hand_and_regex(*e, t, by_row);
            ASSERT_EQ(by_hand, by_row) << "case " << c << ": " << t;
            with_matches += !by_row.empty();
        }
        EXPECT_GT(with_matches, 100u) << "too few texts with a match to tell";
    }
}

}  // namespace
