#pragma once
// Rows of one shape matched without running RE2 over the whole text: tokens with gaps of at most
// n characters other than a line feed between them, T0 [^\n]{0,n1} T1 ... [^\n]{0,nk} Tk. On a
// text dense with partial chains RE2's DFA gives such a row up and its NFA takes seconds per MiB;
// here each token is found by an expression of its own (cheap for the DFA) and the chains are put
// together from the tokens' places in linear time, giving exactly the row's own matches: leftmost
// first, each gap as long as the rest of the chain allows, left to right without overlap.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/regex.hpp"

namespace hv::scanner::patterns {

// A chain row as its tokens and gaps. A match of a token must not begin inside another match of
// the same token, unless it also ends where that one does (an optional lead-in such as "then "),
// and no token may begin with a line feed.
struct ChainSpec {
    std::span<const std::string_view> tokens;  // T0 .. Tk, without the group's prefix
    std::span<const std::size_t> gaps;          // n1 .. nk
};

// The text is counted in windows of this many bytes: more token matches than kMaxChainTokens
// beginning in one window give the row up in that window (nothing of the row is matched in it),
// and only there, so that a stretch dense with tokens hides no match elsewhere in the text. This
// bounds the work (each token match costs one RE2 search) and the token lists (8 bytes each) per
// MiB; ordinary text holds a small share of it.
inline constexpr std::size_t kChainWindowBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxChainTokens = std::size_t{1} << 14;

class ChainMatcher {
public:
    static Result<ChainMatcher> compile(const ChainSpec& chain, std::string_view prefix);

    struct Span {
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    enum class Outcome { done, not_applicable };

    // The row's matches in `text`, left to right, at most `limit`, outside the windows given up
    // (their number in `given_up`, when asked for). A match that begins before a window given up
    // and would reach into it may be missed, or end earlier. not_applicable (nothing found) for a
    // text that is not valid UTF-8 or is 4 GiB or longer: the caller searches with the row itself.
    Outcome matches(std::string_view text, std::size_t limit, std::vector<Span>& out,
                    std::size_t* given_up = nullptr) const;

    const std::vector<regex::Regex>& tokens() const { return tokens_; }

private:
    std::vector<regex::Regex> tokens_;
    std::vector<std::size_t> gaps_;
};

}  // namespace hv::scanner::patterns
