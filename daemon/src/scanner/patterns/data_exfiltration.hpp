#pragma once
// Data-exfiltration rules: code or instructions that send data to outside addresses, harvest
// secrets from environment variables, search the file system for credential files or leak the
// agent's conversation.
#include <span>
#include <string_view>
#include <vector>

#include "scanner/patterns/engine.hpp"

namespace hv::scanner::patterns::data_exfiltration {

inline constexpr std::string_view kCategory = "Data Exfiltration";

extern const RuleGroup E1_PATTERNS;
extern const RuleGroup E2_PATTERNS;
extern const RuleGroup E3_PATTERNS;
extern const RuleGroup E4_PATTERNS;

// The groups in scan order.
std::span<const RuleGroup* const> groups();

// Every match of every row of the groups, by group, then row, then position; content first.
std::vector<PatternFinding> scan(std::string_view content, std::string_view file);
// The same over a scan already set up (scan_file_patterns shares one between the categories).
void scan_into(ScanState& state, std::vector<PatternFinding>& out);

}  // namespace hv::scanner::patterns::data_exfiltration
