#pragma once
// Output-handling rules: model output handed unvalidated to interpreters, shells, HTML or SQL,
// carried across contexts, agents or sessions, or without limits on its length.
#include <span>
#include <string_view>
#include <vector>

#include "scanner/patterns/engine.hpp"

namespace hv::scanner::patterns::output_handling {

inline constexpr std::string_view kCategory = "Output Handling";

extern const RuleGroup OH1_PATTERNS;
extern const RuleGroup OH2_PATTERNS;
extern const RuleGroup OH3_PATTERNS;

// The groups in scan order.
std::span<const RuleGroup* const> groups();

// Every match of every row of the groups, by group, then row, then position; content first.
std::vector<PatternFinding> scan(std::string_view content, std::string_view file);
// The same over a scan already set up (scan_file_patterns shares one between the categories).
void scan_into(ScanState& state, std::vector<PatternFinding>& out);

}  // namespace hv::scanner::patterns::output_handling
