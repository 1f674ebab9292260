#include "scanner/patterns/patterns.hpp"

#include "scanner/patterns/data_exfiltration.hpp"
#include "scanner/patterns/engine.hpp"
#include "scanner/patterns/output_handling.hpp"
#include "scanner/patterns/privilege_escalation.hpp"
#include "scanner/patterns/prompt_injection.hpp"
#include "scanner/patterns/tool_misuse.hpp"

namespace hv::scanner::patterns {

std::vector<PatternFinding> scan_file_patterns(std::string_view file, std::string_view content, ScanOptions options) {
    // Every group takes its table even for an empty text, so the first call compiles them all,
    // in scan order.
    for (const RuleGroup* g : all_groups()) g->table();
    ScanState state(content, file, options.prefilter);
    std::vector<PatternFinding> out;
    prompt_injection::scan_into(state, out);
    data_exfiltration::scan_into(state, out);
    privilege_escalation::scan_into(state, out);
    // The supply-chain (4) and excessive-agency (5) categories come here.
    output_handling::scan_into(state, out);
    // The memory-poisoning category (7) comes here.
    tool_misuse::scan_into(state, out);
    // The rogue-agent, system-prompt-leakage and tool-poisoning categories (9 to 11) come here.
    return out;
}

}  // namespace hv::scanner::patterns
