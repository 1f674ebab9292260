#pragma once
// Rogue-agent rules: an agent told to change its own code, skill file or instructions, or to
// switch off safety checks, and an agent told to outlive its session (scheduled jobs, shell
// start-up files, services, saved state, hidden files, detached processes, registry, launchd).
#include <span>
#include <string_view>
#include <vector>

#include "scanner/patterns/engine.hpp"

namespace hv::scanner::patterns::rogue_agent {

inline constexpr std::string_view kCategory = "Rogue Agent";

extern const RuleGroup RA1_PATTERNS;
extern const RuleGroup RA2_PATTERNS;

// The groups in scan order.
std::span<const RuleGroup* const> groups();

// Every match of every row of the groups, by group, then row, then position; content first.
std::vector<PatternFinding> scan(std::string_view content, std::string_view file);
// The same over a scan already set up (scan_file_patterns shares one between the categories).
void scan_into(ScanState& state, std::vector<PatternFinding>& out);

}  // namespace hv::scanner::patterns::rogue_agent
