#pragma once
// Rows whose matches are found by hand in linear time, for rows that no chain of tokens fits and
// whose one long counted repetition a crafted text makes RE2's DFA give up (its NFA then takes
// seconds per MiB). Each finds exactly the row's own matches: leftmost first, left to right
// without overlap, begin and end as the row's backtracking choices give them. Texts must be
// valid UTF-8 (the engine falls back to the row itself for any other).
#include <cstddef>
#include <string_view>
#include <vector>

#include "scanner/patterns/chain.hpp"

namespace hv::scanner::patterns {

// Fills `out` with the row's matches in `text`, left to right, at most `limit`.
using HandMatcher = void (*)(std::string_view text, std::size_t limit, std::vector<ChainMatcher::Span>& out);

// TM1 row 8: \b(?:rm|shutil\.rmtree)\s*\(?[^)\n]{0,80}['"]?\s*/\s*['"]?
void match_tm1_row8(std::string_view text, std::size_t limit, std::vector<ChainMatcher::Span>& out);

// TP3 row 8: default\s*[:=]\s*['"].{500,}['"]
void match_tp3_row8(std::string_view text, std::size_t limit, std::vector<ChainMatcher::Span>& out);

}  // namespace hv::scanner::patterns
