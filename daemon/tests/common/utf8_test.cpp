#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"

using namespace hv;

namespace {
const std::string R(utf8::kReplacement);
}

TEST(Utf8, SanitizeReplacesEachMaximalSubpart) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"caf\xE9", "caf" + R},                                  // Latin-1
        {"\xFF", R},                                             // never a lead byte
        {"\x80\xBF", R + R},                                     // lone continuation bytes
        {"\xC2", R},                                             // truncated at the end
        {"\xF0\x9F\x98", R},                                     // one replacement for a truncated 4-byte form
        {"\xF0\x9F\x98" "A", R + "A"},
        {"Hello \xF0\x90\x80World", "Hello " + R + "World"},
        {"\xC0\xAF", R + R},                                     // overlong: C0 never starts a sequence
        {"\xC1\xBF", R + R},
        {"\xE0\x80\xAF", R + R + R},                             // overlong 3-byte form
        {"\xED\xA0\x80", R + R + R},                             // surrogate U+D800
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},                        // U+D7FF is fine
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                // U+10FFFF is fine
        {"\xF4\x90\x80\x80", R + R + R + R},                     // above U+10FFFF
        {"\xF5\x80", R + R},
        // The example table of the Unicode standard (U+FFFD substitution of maximal subparts).
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        // Past the word-at-a-time ASCII loop.
        {"0123456789abcdef\xE9" "0123456789abcdef", "0123456789abcdef" + R + "0123456789abcdef"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::sanitize(c.in), c.out) << testing::PrintToString(c.in);
        EXPECT_TRUE(utf8::is_valid(utf8::sanitize(c.in)));
        EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out) << testing::PrintToString(c.in);
    }
}

TEST(Utf8, ValidPrefixStopsAtTheFirstBadSequence) {
    EXPECT_EQ(utf8::valid_prefix("abc"), 3u);
    EXPECT_EQ(utf8::valid_prefix("ab\xC3\xA9\xFF"), 4u);
    EXPECT_EQ(utf8::valid_prefix("\xE2\x82"), 0u);
    EXPECT_TRUE(utf8::is_ascii("abc\x7F"));
    EXPECT_FALSE(utf8::is_ascii("0123456789\x80"));
}

TEST(Utf8, ToLowerIsTheFullUnicodeMapping) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"Code Helper (Renderer)", "code helper (renderer)"},
        {"ABC-xyz_09", "abc-xyz_09"},
        {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},      // ÀÉÎ -> àéî
        {"\xC4\xB0", "i\xCC\x87"},                                     // İ -> i + combining dot above
        {"\xE2\x84\xAA", "k"},                                         // Kelvin sign -> ASCII k
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},      // ΣΑΣ -> σας (final sigma)
        {"\xE1\xBA\x9E", "\xC3\x9F"},                                  // ẞ -> ß
        {"CLAUDE\xFF", "claude" + R},                                  // bad bytes are replaced first
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::to_lower(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Utf8, LowerMappedTakesOffsetsBackThroughTheEdits) {
    // "Aİß\u212AÉx": A(1) İ(2) ß(2) K-sign(3) É(2) x(1) lowers to a(1) i+U+0307(3) ß(2) k(1) é(2) x(1).
    const std::string in = "A\u0130\u00DF\u212A\u00C9x";
    const utf8::LowerMapped m(in);
    EXPECT_EQ(m.text(), "ai\u0307\u00DFk\u00E9x");
    struct Case {
        size_t lower;
        size_t start;  // towards the start
        size_t end;    // towards the end
    } cases[] = {
        {0, 0, 0}, {1, 1, 1}, {2, 1, 3}, {3, 1, 3}, {4, 3, 3},  {5, 3, 5},
        {6, 5, 5}, {7, 8, 8}, {8, 8, 10}, {9, 10, 10}, {10, 11, 11}, {99, 11, 11},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m.source_offset(c.lower, false), c.start) << c.lower;
        EXPECT_EQ(m.source_offset(c.lower, true), c.end) << c.lower;
    }
    for (size_t src : {0u, 1u, 3u, 5u, 8u, 10u, 11u}) EXPECT_EQ(m.source_offset(m.lower_offset(src), false), src);
    EXPECT_EQ(m.lower_offset(3), 4u);
    EXPECT_EQ(m.lower_offset(8), 7u);

    // ASCII maps to itself; offsets inside a character of an unchanged stretch move to its edges.
    const utf8::LowerMapped ascii("ABC");
    EXPECT_EQ(ascii.text(), "abc");
    EXPECT_EQ(ascii.source_offset(2, false), 2u);
    const utf8::LowerMapped same("x\u00E9y");
    EXPECT_EQ(same.source_offset(2, false), 1u);
    EXPECT_EQ(same.source_offset(2, true), 3u);
    // Bad bytes are first replaced: offsets refer to the repaired text.
    const utf8::LowerMapped bad("\xFF" "A");
    EXPECT_EQ(bad.text(), "\uFFFD" "a");
    EXPECT_EQ(bad.source_offset(3, false), 3u);
}

TEST(Utf8, ToUpperIsFullUnicode) {
    const std::string R(utf8::kReplacement);
    const struct {
        std::string in, out;
    } cases[] = {
        {"verdict: malicious", "VERDICT: MALICIOUS"},
        {"mal\xC4\xB1" "cious", "MALICIOUS"},  // dotless i -> I
        {"\xC5\xBFuspicious", "SUSPICIOUS"},    // long s -> S
        {"stra\xC3\x9F" "e", "STRASSE"},         // ß -> SS
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},
        {"risk\xFF", "RISK" + R},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::to_upper(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Utf8, SplitsAtRunsOfUnicodeWhiteSpace) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(utf8::split_white_space("  npm\tinstall \n lodash  "), (V{"npm", "install", "lodash"}));
    // NO-BREAK SPACE, IDEOGRAPHIC SPACE, NEXT LINE and LINE SEPARATOR separate; ZERO WIDTH SPACE does not.
    EXPECT_EQ(utf8::split_white_space("a\u00A0b\u3000c\u0085d\u2028e\u200Bf"), (V{"a", "b", "c", "d", "e\u200Bf"}));
    // Bytes that are not UTF-8 stay inside their word.
    EXPECT_EQ(utf8::split_white_space("x\xFF y\xC2"), (V{"x\xFF", "y\xC2"}));
    EXPECT_TRUE(utf8::split_white_space("").empty());
    EXPECT_TRUE(utf8::split_white_space(" \u2003 ").empty());
}
