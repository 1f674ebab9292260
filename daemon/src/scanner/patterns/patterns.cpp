#include "scanner/patterns/patterns.hpp"

#include "scanner/patterns/data_exfiltration.hpp"
#include "scanner/patterns/engine.hpp"
#include "scanner/patterns/excessive_agency.hpp"
#include "scanner/patterns/mcp_tool_poisoning.hpp"
#include "scanner/patterns/memory_poisoning.hpp"
#include "scanner/patterns/output_handling.hpp"
#include "scanner/patterns/privilege_escalation.hpp"
#include "scanner/patterns/prompt_injection.hpp"
#include "scanner/patterns/rogue_agent.hpp"
#include "scanner/patterns/supply_chain_patterns.hpp"
#include "scanner/patterns/system_prompt_leakage.hpp"
#include "scanner/patterns/tool_misuse.hpp"

namespace hv::scanner::patterns {

std::vector<PatternFinding> scan_file_patterns(std::string_view file, std::string_view content, ScanOptions options) {
    // Every group takes its table even for an empty text, so the first call compiles them all,
    // in scan order; a group that runs only for package files waits for the first of them.
    for (const RuleGroup* g : all_groups())
        if (g->traits().on_first_scan) g->table();
    ScanState state(content, file, options.prefilter);
    std::vector<PatternFinding> out;
    prompt_injection::scan_into(state, out);
    data_exfiltration::scan_into(state, out);
    privilege_escalation::scan_into(state, out);
    supply_chain_patterns::scan_into(state, out);
    excessive_agency::scan_into(state, out);
    output_handling::scan_into(state, out);
    memory_poisoning::scan_into(state, out);
    tool_misuse::scan_into(state, out);
    rogue_agent::scan_into(state, out);
    system_prompt_leakage::scan_into(state, out);
    mcp_tool_poisoning::scan_into(state, out);
    return out;
}

}  // namespace hv::scanner::patterns
