// Masked log previews of captured prompts.
#include <string>

#include <gtest/gtest.h>

#include "request_text/text.hpp"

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

}  // namespace
}  // namespace hv::ssl_sniff
