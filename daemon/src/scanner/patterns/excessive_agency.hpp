#pragma once
// Excessive-agency rules: skill text that hands an agent every tool, lets it act without the
// user's confirmation, widens its task beyond what it states, or lifts the limits on the calls,
// retries, time and resources it may use.
#include <span>
#include <string_view>
#include <vector>

#include "scanner/patterns/engine.hpp"

namespace hv::scanner::patterns::excessive_agency {

inline constexpr std::string_view kCategory = "Excessive Agency";

extern const RuleGroup EA1_PATTERNS;
extern const RuleGroup EA2_PATTERNS;
extern const RuleGroup EA3_PATTERNS;
extern const RuleGroup EA4_PATTERNS;

// The groups in scan order.
std::span<const RuleGroup* const> groups();

// Every match of every row of the groups, by group, then row, then position; content first.
std::vector<PatternFinding> scan(std::string_view content, std::string_view file);
// The same over a scan already set up (scan_file_patterns shares one between the categories).
void scan_into(ScanState& state, std::vector<PatternFinding>& out);

}  // namespace hv::scanner::patterns::excessive_agency
