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

// A chain row as its tokens and gaps. Each token must be unable to overlap another match of the
// same token (a token starts where no other can), and must not begin with a line feed.
struct ChainSpec {
    std::span<const std::string_view> tokens;  // T0 .. Tk, without the group's prefix
    std::span<const std::size_t> gaps;          // n1 .. nk
};

// More token matches than this in one text: the row is given up for that text (not matched).
// This bounds the work (each token match costs one RE2 search) and the token lists (8 bytes
// each); ordinary text holds a small share of it even at 16 MiB.
inline constexpr std::size_t kMaxChainTokens = std::size_t{1} << 18;

class ChainMatcher {
public:
    static Result<ChainMatcher> compile(const ChainSpec& chain, std::string_view prefix);

    struct Span {
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    enum class Outcome { done, too_many_tokens, not_applicable };

    // The row's matches in `text`, left to right, at most `limit`. not_applicable (nothing found)
    // for a text that is not valid UTF-8 or is 4 GiB or longer: the caller searches with the row
    // itself. too_many_tokens (nothing found) past kMaxChainTokens token matches.
    Outcome matches(std::string_view text, std::size_t limit, std::vector<Span>& out) const;

    const std::vector<regex::Regex>& tokens() const { return tokens_; }

private:
    std::vector<regex::Regex> tokens_;
    std::vector<std::size_t> gaps_;
};

}  // namespace hv::scanner::patterns
