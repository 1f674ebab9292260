#pragma once
// System-prompt-leakage rules: direct requests to reveal the system prompt, indirect ways to
// extract it (repeat, summarise, translate, encode, rhyme, tabulate), and carrying it out
// through files, logs, the network or tools.
#include <span>
#include <string_view>
#include <vector>

#include "scanner/patterns/engine.hpp"

namespace hv::scanner::patterns::system_prompt_leakage {

inline constexpr std::string_view kCategory = "System Prompt Leakage";

extern const RuleGroup P6_PATTERNS;
extern const RuleGroup P7_PATTERNS;
extern const RuleGroup P8_PATTERNS;

// The groups in scan order.
std::span<const RuleGroup* const> groups();

// Every match of every row of the groups, by group, then row, then position; content first.
std::vector<PatternFinding> scan(std::string_view content, std::string_view file);
// The same over a scan already set up (scan_file_patterns shares one between the categories).
void scan_into(ScanState& state, std::vector<PatternFinding>& out);

}  // namespace hv::scanner::patterns::system_prompt_leakage
