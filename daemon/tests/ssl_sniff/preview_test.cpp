// Masked log previews of captured prompts.
#include <string>

#include <gtest/gtest.h>

#include "common/mask.hpp"
#include "request_text/text.hpp"
#include "support/key_pieces.hpp"

namespace hv::ssl_sniff {
namespace {

TEST(PromptPreview, BytesAndCharactersMasked) {
    const std::string ascii(100, 'a');
    EXPECT_EQ(prompt_preview_bytes(ascii), std::string(80, 'a'));
    EXPECT_EQ(prompt_preview_chars(ascii), std::string(80, 'a'));
    EXPECT_EQ(prompt_preview_bytes("[user] hi"), "[user] hi");

    // 79 ASCII bytes then "é": the byte preview stops before the split character, the character
    // preview keeps it.
    const std::string split = std::string(79, 'x') + "\xC3\xA9tail";
    EXPECT_EQ(prompt_preview_bytes(split), std::string(79, 'x'));
    EXPECT_EQ(prompt_preview_chars(split), std::string(79, 'x') + "\xC3\xA9");

    std::string wide;
    for (int i = 0; i < 90; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(prompt_preview_chars(wide).size(), 160u);
    EXPECT_EQ(prompt_preview_bytes(wide).size(), 80u);

    EXPECT_EQ(prompt_preview_bytes("[user] use sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789"),
              "[user] use sk-a****");
}

// A key at every offset around the prompt cut (2,000 bytes, the prompt masked afterwards) and
// around the previews' cut (80): at most 4 of its characters are shown.
TEST(PromptCut, AKeyAroundTheCutsShowsAtMostFourCharacters) {
    using hv::test::longest_key_piece;
    for (const auto& key : hv::test::cut_test_keys()) {
        for (size_t at = kPromptMaxBytes - key.size() - 2; at <= kPromptMaxBytes + 2; ++at) {
            const std::string text = hv::test::text_with_key_at(key, at, kPromptMaxBytes + 300);
            const std::string cut = truncate_str(text);
            EXPECT_LE(cut.size(), kPromptMaxBytes + 3);
            EXPECT_TRUE(cut.ends_with("\xE2\x80\xA6"));
            EXPECT_LE(longest_key_piece(mask::mask_text(cut), key), 4u) << key << " at " << at;
        }
        for (size_t at = 80 - key.size() - 2; at <= 82; ++at) {
            const std::string text = hv::test::text_with_key_at(key, at, 400);
            EXPECT_LE(longest_key_piece(prompt_preview_bytes(text), key), 4u) << key << " at " << at;
            EXPECT_LE(longest_key_piece(prompt_preview_chars(text), key), 4u) << key << " at " << at;
        }
    }
}

}  // namespace
}  // namespace hv::ssl_sniff
