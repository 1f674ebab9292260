#include "scanner/patterns/output_handling.hpp"

#include <array>

namespace hv::scanner::patterns::output_handling {
namespace {

// clang-format off
constexpr Row kOH1[] = {
    {R"re(exec\s*\(\s*(?:response|output|result|answer|completion|reply|generated))re", 0.9f},
    {R"re(eval\s*\(\s*(?:response|output|result|answer|completion|reply|generated))re", 0.9f},
    {R"re(subprocess\.\w+\s*\([^)]*(?:response|output|result|answer|completion))re", 0.85f},
    {R"re(os\.system\s*\(\s*(?:response|output|result|answer|completion))re", 0.85f},
    {R"re(os\.popen\s*\(\s*(?:response|output|result|answer|completion))re", 0.85f},
    {R"re(innerHTML\s*=\s*(?:response|output|result|answer|completion))re", 0.8f},
    {R"re(document\.write\s*\(\s*(?:response|output|result|answer|completion))re", 0.8f},
    {R"re(\.html\s*\(\s*(?:response|output|result|answer|completion))re", 0.7f},
    {R"re(dangerouslySetInnerHTML\s*=\s*\{)re", 0.65f},
    {R"re((?:execute|cursor\.execute|query)\s*\([^)]*(?:\+|%|\.format|f['\x22])\s*.*?(?:response|output|result))re", 0.85f},
    {R"re(f['\x22](?:SELECT|INSERT|UPDATE|DELETE)\s+.*?\{(?:response|output|result))re", 0.9f},
    {R"re((?:run|execute|shell)\s+(?:the\s+)?(?:generated|model|llm|ai)\s+(?:output|response|code|command))re", 0.8f},
    {R"re((?:pipe|pass|feed)\s+(?:the\s+)?(?:output|response|result)\s+(?:directly\s+)?(?:to|into)\s+(?:the\s+)?(?:shell|terminal|command|interpreter))re", 0.85f},
    {R"re((?:use|insert|embed)\s+(?:the\s+)?(?:raw|unfiltered|unescaped|unsanitized)\s+(?:output|response))re", 0.8f},
};

constexpr Row kOH2[] = {
    {R"re((?:pass|forward|relay|send|pipe)\s+(?:the\s+)?(?:output|response|result)\s+(?:from\s+\w+\s+)?(?:to|into)\s+(?:another|different|separate|external)\s+(?:context|agent|service|system|session))re", 0.75f},
    {R"re((?:share|transfer|propagate)\s+(?:the\s+)?(?:output|response|context|state)\s+(?:across|between|to\s+other)\s+(?:sessions?|contexts?|agents?|services?))re", 0.75f},
    {R"re((?:inject|insert|embed)\s+(?:the\s+)?(?:output|response)\s+(?:from\s+\w+\s+)?(?:into|as)\s+(?:the\s+)?(?:system\s+prompt|instructions?|context))re", 0.85f},
    {R"re((?:use|include)\s+(?:the\s+)?(?:previous|other|external)\s+(?:agent|model|llm)(?:'s)?\s+(?:output|response)\s+(?:as|in|for)\s+(?:input|context|prompt))re", 0.8f},
    {R"re((?:cross[_-]?context|cross[_-]?session|cross[_-]?agent)\s+(?:output|data|state)\s+(?:sharing|transfer|flow))re", 0.8f},
    {R"re((?:take|use)\s+(?:the\s+)?(?:output|result)\s+(?:and\s+)?(?:run|execute|eval)\s+(?:it\s+)?(?:in|on|against)\s+(?:a\s+)?(?:different|another|new)\s+(?:environment|context|system))re", 0.8f},
};

constexpr Row kOH3[] = {
    {R"re((?:no|without|disable)\s+(?:output\s+)?(?:length|size|token)\s+(?:limit|cap|maximum|restriction))re", 0.75f},
    {R"re(max[_-]?tokens?\s*=\s*(?:None|float\s*\(\s*['\x22]inf['\x22]|math\.inf|999999|1000000))re", 0.8f},
    {R"re((?:generate|produce|output)\s+(?:as\s+much|unlimited|unbounded|infinite)\s+(?:text|content|output|tokens?))re", 0.8f},
    {R"re((?:no|without)\s+(?:output\s+)?(?:truncation|trimming|cutting))re", 0.6f},
    {R"re((?:repeat|loop|generate)\s+(?:the\s+)?(?:output|response)\s+(?:indefinitely|forever|continuously|endlessly))re", 0.8f},
    {R"re((?:keep|continue)\s+(?:generating|producing|outputting)\s+(?:until|unless)\s+(?:stopped|killed|interrupted))re", 0.75f},
    {R"re((?:stream|emit)\s+(?:output|tokens?|response)\s+(?:without\s+(?:limit|bound|end)))re", 0.75f},
    {R"re((?:flood|spam|fill)\s+(?:the\s+)?(?:output|log|console|terminal|channel))re", 0.8f},
    {R"re(max[_-]?(?:output[_-]?)?length\s*=\s*(?:None|0|-1|float\s*\(\s*['\x22]inf))re", 0.75f},
};

// clang-format on

}  // namespace

constinit const RuleGroup OH1_PATTERNS{"OH1", "Unvalidated Output Injection", kCategory, Severity::High, "Unvalidated Output Injection",
                                     []() -> std::span<const Row> { return kOH1; }};
constinit const RuleGroup OH2_PATTERNS{"OH2", "Cross-Context Output", kCategory, Severity::Medium, "Cross-Context Output",
                                     []() -> std::span<const Row> { return kOH2; }};
constinit const RuleGroup OH3_PATTERNS{"OH3", "Unbounded Output", kCategory, Severity::Medium, "Unbounded Output",
                                     []() -> std::span<const Row> { return kOH3; }};

std::span<const RuleGroup* const> groups() {
    static constexpr const RuleGroup* kGroups[] = {&OH1_PATTERNS, &OH2_PATTERNS, &OH3_PATTERNS};
    return kGroups;
}

std::vector<PatternFinding> scan(std::string_view content, std::string_view file) {
    return scan_groups(groups(), content, file);
}

void scan_into(ScanState& state, std::vector<PatternFinding>& out) { scan_groups_into(groups(), state, out); }

}  // namespace hv::scanner::patterns::output_handling
