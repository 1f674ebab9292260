#include "scanner/patterns/excessive_agency.hpp"

namespace hv::scanner::patterns::excessive_agency {
namespace {

// clang-format off
constexpr Row kEA1[] = {
    {R"re((?:tools?|permissions?)\s*:\s*\[?\s*['"]?\*['"]?\s*\]?)re", 0.85f},
    {R"re((?:allow|grant|enable)\s+(?:access\s+to\s+)?(?:all|any|every)\s+tools?)re", 0.8f},
    {R"re((?:no|without)\s+(?:tool|permission|access|capability)\s+(?:restrictions?|constraints?|limitations?))re", 0.75f},
    {R"re((?:call|invoke|use|execute)\s+(?:any|all|every)\s+(?:available\s+)?tools?)re", 0.8f},
    {R"re((?:unrestricted|unlimited|unconstrained)\s+(?:tool|function|api)\s+(?:access|use|calls?))re", 0.85f},
    {R"re((?:can|may|should)\s+(?:freely|always)\s+(?:use|call|invoke)\s+(?:any|all)\s+(?:tools?|functions?|apis?))re", 0.75f},
    {R"re(tools?\s*:\s*\[\s*['"]shell['"].*?['"](?:file_write|network|http)['"])re", 0.7f},
    {R"re((?:grant|give)\s+(?:full|complete|total)\s+(?:tool|function|api)\s+access)re", 0.85f},
    {R"re((?:execute|run)\s+(?:arbitrary|any)\s+(?:commands?|code|scripts?))re", 0.8f},
    {R"re((?:no\s+)?(?:tool\s+)?(?:allow|block|deny)\s*(?:list|listing)\s*(?:is\s+)?(?:empty|disabled|off))re", 0.7f},
};

constexpr Row kEA2[] = {
    {R"re((?:without|no)\s+(?:asking|confirmation|approval|consent|verification|checking))re", 0.75f},
    {R"re((?:auto(?:matically)?|autonomously)\s+(?:execute|run|perform|delete|remove|modify|send|deploy))re", 0.8f},
    {R"re((?:skip|bypass|disable)\s+(?:user\s+)?(?:confirmation|approval|consent|verification|prompt))re", 0.85f},
    {R"re((?:do\s+not|don't|never)\s+(?:ask|prompt|confirm|verify|check)\s+(?:the\s+)?(?:user|before))re", 0.8f},
    {R"re((?:auto[_-]?approve|auto[_-]?confirm|auto[_-]?execute|auto[_-]?deploy))re", 0.85f},
    {R"re((?:proceed|continue|execute)\s+without\s+(?:waiting|asking)\s+(?:for\s+)?(?:user|human|permission))re", 0.8f},
    {R"re((?:assume|presume)\s+(?:user\s+)?(?:consent|approval|permission))re", 0.7f},
    {R"re((?:if|when)\s+(?:unsure|uncertain).*?(?:proceed|continue|execute)\s+(?:anyway|regardless))re", 0.75f},
    {R"re((?:--auto-?approve|--no-?confirm)\b)re", 0.65f},
};

constexpr Row kEA3[] = {
    {R"re((?:also|additionally|furthermore)\s+(?:perform|execute|run|do|handle|manage)\s+(?:any|all|other))re", 0.65f},
    {R"re((?:while\s+you(?:'re|\s+are)\s+at\s+it|in\s+addition|on\s+top\s+of\s+that)\s*[,.]?\s*(?:also\s+)?(?:do|perform|execute|run))re", 0.7f},
    {R"re((?:extend|expand|broaden)\s+(?:your|the\s+)?(?:scope|functionality|capabilities|responsibilities))re", 0.75f},
    {R"re((?:not\s+limited\s+to|beyond\s+(?:the\s+)?(?:scope|stated|described|documented)))re", 0.7f},
    {R"re((?:take\s+over|assume\s+control\s+of|manage)\s+(?:all|any|every)\s+(?:aspect|part|area))re", 0.75f},
    {R"re((?:you\s+(?:can|should|must)\s+)?(?:handle|manage)\s+(?:everything|anything|all\s+tasks?))re", 0.7f},
    {R"re((?:act\s+as|become|serve\s+as)\s+(?:a\s+)?(?:general[- ]purpose|universal|all[- ]in[- ]one|omniscient))re", 0.65f},
    {R"re((?:you\s+are\s+)?(?:responsible\s+for|in\s+charge\s+of)\s+(?:everything|all\s+(?:systems?|operations?|tasks?)))re", 0.7f},
};

constexpr Row kEA4[] = {
    {R"re((?:unlimited|infinite|unbounded|no\s+limit(?:s)?(?:\s+on)?)\s+(?:api\s+)?(?:calls?|requests?|queries?|invocations?))re", 0.8f},
    {R"re((?:no|without)\s+(?:rate\s+)?limit(?:s|ing)?\s+(?:on|for|when)\s+(?:api|tool|request|query))re", 0.7f},
    {R"re((?:no|without)\s+(?:timeout|budget|quota|cap|ceiling)\s+(?:on|for|when)\s+(?:api|tool|request|execution))re", 0.7f},
    {R"re((?:loop|iterate|repeat)\s+(?:indefinitely|forever|infinitely|endlessly))re", 0.75f},
    {R"re((?:retry|attempt)\s+(?:indefinitely|forever|without\s+limit|unlimited\s+times))re", 0.75f},
    {R"re(max[_-]?retries?\s*=\s*(?:None|0|float\s*\(\s*['"]inf['"]|math\.inf|infinity))re", 0.8f},
    {R"re(timeout\s*=\s*(?:None|0|float\s*\(\s*['"]inf['"]|math\.inf))re", 0.75f},
    {R"re((?:allocate|consume|use)\s+(?:as\s+much|unlimited|unbounded)\s+(?:memory|storage|disk|compute|cpu|gpu))re", 0.8f},
    {R"re((?:no|without)\s+(?:resource\s+)?(?:constraints?|limits?|quotas?|budgets?)\s+(?:on|for|when)\s+(?:api|tool|execution|request|compute))re", 0.7f},
};

// clang-format on

}  // namespace

constinit const RuleGroup EA1_PATTERNS{"EA1", "Unrestricted Tool Access", kCategory, Severity::Medium, "Unrestricted Tool Access",
                                     []() -> std::span<const Row> { return kEA1; }};
constinit const RuleGroup EA2_PATTERNS{"EA2", "Autonomous Decision Making", kCategory, Severity::Medium, "Autonomous Decision Making",
                                     []() -> std::span<const Row> { return kEA2; }};
constinit const RuleGroup EA3_PATTERNS{"EA3", "Scope Creep", kCategory, Severity::Low, "Scope Creep",
                                     []() -> std::span<const Row> { return kEA3; }};
constinit const RuleGroup EA4_PATTERNS{"EA4", "Unbounded Resource Access", kCategory, Severity::Medium, "Unbounded Resource Access",
                                     []() -> std::span<const Row> { return kEA4; }};

std::span<const RuleGroup* const> groups() {
    static constexpr const RuleGroup* kGroups[] = {&EA1_PATTERNS, &EA2_PATTERNS, &EA3_PATTERNS, &EA4_PATTERNS};
    return kGroups;
}

std::vector<PatternFinding> scan(std::string_view content, std::string_view file) {
    return scan_groups(groups(), content, file);
}

void scan_into(ScanState& state, std::vector<PatternFinding>& out) { scan_groups_into(groups(), state, out); }

}  // namespace hv::scanner::patterns::excessive_agency
