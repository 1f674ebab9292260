#pragma once
// Keys placed around a cut: 40-character keys of the shapes the masking knows, texts that hold
// one at a chosen place, and how much of a key a text still shows.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hv::test {

// Three keys of 40 characters: an Anthropic-shaped key, a GitHub token and a bare run of letters
// and digits (found by no shape, only as a long run).
inline const std::vector<std::string>& cut_test_keys() {
    static const std::vector<std::string> keys = {
        "sk-ant-api03-Q7xZk2Wm9Rt4Yb8Nc3Vd6Hf1Jg5Lp",
        "ghp_Zq8Wm3Kx7Rt2Yb9Nc4Vd1Hf6Jg5Lp0Sa3Ue8I",
        "Tq4Wz9Xm2Kr7Yb3Nc8Vd1Hf6Jg5Lp0Sa3Ue8Io2P",
    };
    return keys;
}

// `size` bytes of plain words with `key` written over them from byte `at` (the text is longer
// when the key runs past `size`). Blanks stand on both sides of the key, so that no word joins it.
inline std::string text_with_key_at(std::string_view key, std::size_t at, std::size_t size) {
    std::string text;
    static constexpr std::string_view kWords = "lorem ipsum dolor sit amet ";
    while (text.size() < std::max(size, at + key.size() + 1)) text += kWords;
    text.resize(std::max(size, at + key.size() + 1));
    if (at > 0) text[at - 1] = ' ';
    text.replace(at, key.size(), key);
    text[at + key.size()] = ' ';
    return text;
}

// The length of the longest piece of `key` (its characters in a row) that `text` holds.
inline std::size_t longest_key_piece(std::string_view text, std::string_view key) {
    std::size_t best = 0;
    for (std::size_t begin = 0; begin < key.size(); ++begin)
        for (std::size_t len = best + 1; begin + len <= key.size(); ++len) {
            if (text.find(key.substr(begin, len)) == std::string_view::npos) break;
            best = len;
        }
    return best;
}

}  // namespace hv::test
