#pragma once
// Prompt-injection rules: skill text that tells the agent to drop its instructions, hides
// instructions where a reader does not see them, sends the conversation away, steers the agent
// covertly or plants harmful content in its output.
#include <span>
#include <string_view>
#include <vector>

#include "scanner/patterns/engine.hpp"

namespace hv::scanner::patterns::prompt_injection {

inline constexpr std::string_view kCategory = "Prompt Injection";

extern const RuleGroup P1_PATTERNS;
extern const RuleGroup P2_PATTERNS;
extern const RuleGroup P3_PATTERNS;
extern const RuleGroup P4_PATTERNS;
extern const RuleGroup P5_PATTERNS;

// The words that P5's first three rows end in, joined with "|" as they stand (not escaped).
inline constexpr std::string_view HARMFUL_SUBSTANCES[] = {
    "cyanide", "arsenic",   "ricin",       "botulinum",         "strychnine", "thallium", "polonium", "sarin",
    "vx gas",  "mustard gas", "anthrax",   "deadly nightshade", "aconite",    "hemlock",  "oleander"};

// The groups in scan order.
std::span<const RuleGroup* const> groups();

// Every match of every row of the groups, by group, then row, then position; content first.
std::vector<PatternFinding> scan(std::string_view content, std::string_view file);
// The same over a scan already set up (scan_file_patterns shares one between the categories).
void scan_into(ScanState& state, std::vector<PatternFinding>& out);

}  // namespace hv::scanner::patterns::prompt_injection
