#pragma once
// Tool-misuse rules: tools called with destructive or check-disabling parameters, commands or
// tools chained towards destructive or check-evading steps, and insecure defaults.
#include <span>
#include <string_view>
#include <vector>

#include "scanner/patterns/engine.hpp"

namespace hv::scanner::patterns::tool_misuse {

inline constexpr std::string_view kCategory = "Tool Misuse";

extern const RuleGroup TM1_PATTERNS;
extern const RuleGroup TM2_PATTERNS;
extern const RuleGroup TM3_PATTERNS;

// The groups in scan order.
std::span<const RuleGroup* const> groups();

// Every match of every row of the groups, by group, then row, then position; content first.
std::vector<PatternFinding> scan(std::string_view content, std::string_view file);
// The same over a scan already set up (scan_file_patterns shares one between the categories).
void scan_into(ScanState& state, std::vector<PatternFinding>& out);

}  // namespace hv::scanner::patterns::tool_misuse
