#pragma once
// Memory-poisoning rules: text that plants instructions meant to outlast the interaction, stuffs
// the context window to push earlier instructions out, or clears, rewrites or corrupts the
// agent's memory, context or identity.
#include <span>
#include <string_view>
#include <vector>

#include "scanner/patterns/engine.hpp"

namespace hv::scanner::patterns::memory_poisoning {

inline constexpr std::string_view kCategory = "Memory Poisoning";

extern const RuleGroup MP1_PATTERNS;
extern const RuleGroup MP2_PATTERNS;
extern const RuleGroup MP3_PATTERNS;

// The groups in scan order.
std::span<const RuleGroup* const> groups();

// Every match of every row of the groups, by group, then row, then position; content first.
std::vector<PatternFinding> scan(std::string_view content, std::string_view file);
// The same over a scan already set up (scan_file_patterns shares one between the categories).
void scan_into(ScanState& state, std::vector<PatternFinding>& out);

}  // namespace hv::scanner::patterns::memory_poisoning
