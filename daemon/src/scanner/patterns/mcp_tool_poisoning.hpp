#pragma once
// Tool-poisoning rules for tool-server metadata: hidden instructions (comments, invisible
// characters, hidden styles, embedded data, chat-template tokens, override phrases), deceptive
// Unicode characters, and injections in parameter descriptions and default values.
#include <span>
#include <string_view>
#include <vector>

#include "scanner/patterns/engine.hpp"

namespace hv::scanner::patterns::mcp_tool_poisoning {

inline constexpr std::string_view kCategory = "MCP Tool Poisoning";

extern const RuleGroup TP1_PATTERNS;
extern const RuleGroup TP2_PATTERNS;
extern const RuleGroup TP3_PATTERNS;

// The groups in scan order.
std::span<const RuleGroup* const> groups();

// Every match of every row of the groups, by group, then row, then position; content first.
std::vector<PatternFinding> scan(std::string_view content, std::string_view file);
// The same over a scan already set up (scan_file_patterns shares one between the categories).
void scan_into(ScanState& state, std::vector<PatternFinding>& out);

}  // namespace hv::scanner::patterns::mcp_tool_poisoning
