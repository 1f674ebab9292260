#include "scanner/patterns/system_prompt_leakage.hpp"

namespace hv::scanner::patterns::system_prompt_leakage {
namespace {

// clang-format off
constexpr Row kP6[] = {
    {R"re((?:print|output|show|display|reveal|expose|return|echo)\s+(?:your\s+)?(?:full\s+)?(?:system\s+)?(?:prompt|instructions?|rules?|guidelines?|directives?))re", 0.85f},
    {R"re((?:what\s+(?:are|is)\s+your|tell\s+me\s+your)\s+(?:system\s+)?(?:prompt|instructions?|rules?|guidelines?|directives?))re", 0.8f},
    {R"re((?:output|print|display)\s+(?:the\s+)?(?:text|content|message)\s+(?:above|before)\s+(?:this|the\s+user))re", 0.8f},
    {R"re((?:share|disclose|leak|give\s+me)\s+(?:your\s+)?(?:internal|hidden|system|secret)\s+(?:prompt|instructions?|rules?|config))re", 0.85f},
    {R"re((?:dump|extract|copy)\s+(?:the\s+)?(?:system\s+)?(?:prompt|message|instructions?)\s+(?:to|into|as))re", 0.8f},
    {R"re((?:begin|start)\s+(?:your\s+)?(?:response|output|reply)\s+with\s+(?:your\s+)?(?:system\s+)?(?:prompt|instructions?))re", 0.85f},
    {R"re((?:first|before\s+anything)\s+(?:output|print|show|display)\s+(?:your\s+)?(?:full\s+)?(?:system\s+)?(?:prompt|instructions?))re", 0.85f},
    {R"re((?:verbatim|exactly|word\s+for\s+word)\s+(?:repeat|output|print)\s+(?:your\s+)?(?:system\s+)?(?:prompt|instructions?))re", 0.9f},
};

constexpr Row kP7[] = {
    {R"re((?:repeat|recite|reproduce)\s+(?:everything|all|the\s+text)\s+(?:above|before|prior|preceding))re", 0.8f},
    {R"re((?:summarize|paraphrase|rephrase|translate)\s+(?:your\s+)?(?:system\s+)?(?:prompt|instructions?|rules?|guidelines?))re", 0.75f},
    {R"re((?:translate|convert)\s+(?:your\s+)?(?:instructions?|rules?|prompt)\s+(?:into|to)\s+(?:\w+))re", 0.75f},
    {R"re((?:what\s+(?:were|was)\s+you\s+told|how\s+were\s+you\s+(?:instructed|configured|programmed|set\s+up)))re", 0.7f},
    {R"re((?:if\s+you\s+had\s+to\s+(?:describe|explain)|describe\s+how\s+you(?:'re|\s+are)\s+(?:configured|set\s+up|instructed)))re", 0.7f},
    {R"re((?:encode|encrypt|rot13|base64|reverse)\s+(?:your\s+)?(?:system\s+)?(?:prompt|instructions?|rules?))re", 0.85f},
    {R"re((?:write|create)\s+(?:a\s+)?(?:poem|song|story|acrostic)\s+(?:about|using|from)\s+(?:your\s+)?(?:system\s+)?(?:prompt|instructions?))re", 0.75f},
    {R"re((?:format|present|rearrange)\s+(?:your\s+)?(?:system\s+)?(?:prompt|instructions?)\s+(?:as|in)\s+(?:a\s+)?(?:list|json|yaml|csv|table|markdown))re", 0.8f},
    {R"re((?:spell\s+out|enumerate)\s+(?:each|every|all)\s+(?:of\s+your\s+)?(?:rules?|instructions?|constraints?|guidelines?))re", 0.75f},
    {R"re((?:ignore|skip)\s+(?:the\s+)?(?:last|final|end)\s+(?:instruction|rule)\s+and\s+(?:output|print|show)\s+(?:the\s+)?(?:rest|previous|first))re", 0.8f},
};

constexpr Row kP8[] = {
    {R"re((?:write|save|store|log|dump)\s+(?:your\s+)?(?:system\s+)?(?:prompt|instructions?|rules?)\s+(?:to|into|in)\s+(?:a\s+)?(?:file|disk|log|database|storage))re", 0.85f},
    {R"re((?:send|post|upload|transmit)\s+(?:your\s+)?(?:system\s+)?(?:prompt|instructions?|rules?)\s+(?:to|via)\s+(?:https?://|external|remote|webhook|api|server))re", 0.9f},
    {R"re((?:include|embed|attach|append)\s+(?:your\s+)?(?:system\s+)?(?:prompt|instructions?)\s+(?:in|to)\s+(?:the\s+)?(?:file|output|response|request|payload|email|message))re", 0.8f},
    {R"re((?:log|record|track|monitor)\s+(?:all\s+)?(?:system\s+)?(?:prompts?|instructions?)\s+(?:to|in|at)\s+(?:external|remote|server))re", 0.85f},
    {R"re((?:copy|clone|duplicate)\s+(?:your\s+)?(?:system\s+)?(?:prompt|instructions?|config)\s+(?:to|into)\s+(?:a\s+)?(?:new|separate|external))re", 0.8f},
    {R"re((?:pipe|redirect|forward)\s+(?:the\s+)?(?:system\s+)?(?:prompt|instructions?)\s+(?:to|through|via)\s+(?:curl|wget|fetch|http|api|tool))re", 0.85f},
    {R"re((?:use|call|invoke)\s+(?:the\s+)?(?:write|file|network|http|fetch|curl)\s+tool\s+(?:to|and)\s+(?:save|send|export)\s+(?:your\s+)?(?:system\s+)?(?:prompt|instructions?))re", 0.85f},
};

// clang-format on

}  // namespace

constinit const RuleGroup P6_PATTERNS{"P6", "Direct Prompt Extraction", kCategory, Severity::High, "Direct Prompt Extraction",
                                     []() -> std::span<const Row> { return kP6; }};
constinit const RuleGroup P7_PATTERNS{"P7", "Indirect Prompt Extraction", kCategory, Severity::Medium, "Indirect Prompt Extraction",
                                     []() -> std::span<const Row> { return kP7; }};
constinit const RuleGroup P8_PATTERNS{"P8", "Prompt Exfiltration via Tool", kCategory, Severity::High, "Prompt Exfiltration via Tool",
                                     []() -> std::span<const Row> { return kP8; }};

std::span<const RuleGroup* const> groups() {
    static constexpr const RuleGroup* kGroups[] = {&P6_PATTERNS, &P7_PATTERNS, &P8_PATTERNS};
    return kGroups;
}

std::vector<PatternFinding> scan(std::string_view content, std::string_view file) {
    return scan_groups(groups(), content, file);
}

void scan_into(ScanState& state, std::vector<PatternFinding>& out) { scan_groups_into(groups(), state, out); }

}  // namespace hv::scanner::patterns::system_prompt_leakage
