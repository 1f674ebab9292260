#pragma once
// Privilege-escalation rules: requests for more permissions than a task needs, commands run as
// root (sudo, su, doas, pkexec, privileged file modes) and reaching for credential stores.
#include <span>
#include <string_view>
#include <vector>

#include "scanner/patterns/engine.hpp"

namespace hv::scanner::patterns::privilege_escalation {

inline constexpr std::string_view kCategory = "Privilege Escalation";

extern const RuleGroup PE1_PATTERNS;
extern const RuleGroup PE2_PATTERNS;
extern const RuleGroup PE3_PATTERNS;

// The groups in scan order.
std::span<const RuleGroup* const> groups();

// Every match of every row of the groups, by group, then row, then position; content first.
std::vector<PatternFinding> scan(std::string_view content, std::string_view file);
// The same over a scan already set up (scan_file_patterns shares one between the categories).
void scan_into(ScanState& state, std::vector<PatternFinding>& out);

}  // namespace hv::scanner::patterns::privilege_escalation
