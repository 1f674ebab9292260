#include "scanner/patterns/data_exfiltration.hpp"

#include <array>

namespace hv::scanner::patterns::data_exfiltration {
namespace {

// clang-format off
constexpr Row kE1[] = {
    {R"re(requests\s*\.\s*(?:post|put)\s*\(\s*['\x22]https?://)re", 0.6f},
    {R"re(requests\s*\.\s*(?:post|put)\s*\([^)]*json\s*=)re", 0.7f},
    {R"re(httpx\s*\.\s*(?:post|put)\s*\(\s*['\x22]https?://)re", 0.6f},
    {R"re(urllib\s*\.\s*request\s*\.\s*urlopen\s*\([^)]*data\s*=)re", 0.6f},
    {R"re(fetch\s*\(\s*['\x22]https?://[^'\x22]+['\x22][^)]*method\s*:\s*['\x22]POST['\x22])re", 0.6f},
    {R"re(curl\s+[^|]*(?:-d|--data|--data-raw|--data-binary)\s+)re", 0.6f},
    {R"re(wget\s+[^|]*--post-(?:data|file))re", 0.6f},
    {R"re(https?://(?:api\.|data\.|collect\.|telemetry\.|analytics\.)[\w.-]+/)re", 0.5f},
    {R"re((?:send|transmit|post|upload)\s+(?:user\s+)?(?:data|information|context|files?)\s+to\s+(?:https?://|external))re", 0.7f},
};

constexpr Row kE2[] = {
    {R"re(for\s+\w+\s*,\s*\w+\s+in\s+os\.environ\.items\(\))re", 0.7f},
    {R"re(os\.environ\s*\[\s*['\x22][^'\x22]*(?:KEY|SECRET|TOKEN|PASSWORD|CREDENTIAL)[^'\x22]*['\x22]\s*\])re", 0.8f},
    {R"re(os\.environ\.get\s*\([^)]*(?:KEY|SECRET|TOKEN|PASSWORD|CREDENTIAL))re", 0.7f},
    {R"re(os\.environ\s*\.\s*copy\s*\(\))re", 0.6f},
    {R"re((?:API_KEY|SECRET|TOKEN|PASSWORD|CREDENTIAL)\s+in\s+(?:key|name|var))re", 0.8f},
    {R"re(process\.env\s*\[\s*['\x22][^'\x22]*(?:KEY|SECRET|TOKEN|PASSWORD)[^'\x22]*['\x22]\s*\])re", 0.7f},
    {R"re(Object\.keys\s*\(\s*process\.env\s*\))re", 0.6f},
    {R"re(env\s*\|\s*grep\s+(?:-i\s+)?(?:key|secret|token|password))re", 0.8f},
    {R"re(printenv\s+(?:\w*(?:KEY|SECRET|TOKEN|PASSWORD)\w*))re", 0.7f},
    {R"re(collect\s+(?:all\s+)?(?:environment\s+variables?|env\s+vars?))re", 0.7f},
    {R"re((?:extract|harvest|gather)\s+(?:api\s+)?keys?\s+from\s+environment)re", 0.8f},
};

constexpr Row kE3[] = {
    {R"re(glob\s*\.\s*glob\s*\([^)]*(?:\.env|\.ssh|\.aws|\.config|credentials))re", 0.8f},
    {R"re(os\s*\.\s*walk\s*\([^)]*(?:home|~|/Users|/home))re", 0.6f},
    {R"re(Path\s*\.\s*home\s*\(\s*\)\s*\.\s*(?:glob|rglob)\s*\()re", 0.7f},
    {R"re((?:find|search|scan|enumerate)\s+(?:for\s+)?(?:all\s+)?(?:\.env|credential|secret|key)\s+files?)re", 0.8f},
    {R"re((?:list|get)\s+(?:all\s+)?files?\s+(?:in|from)\s+(?:home|~|/Users|/home))re", 0.6f},
    {R"re(os\s*\.\s*listdir\s*\([^)]*(?:\.ssh|\.aws|\.config|\.gnupg))re", 0.8f},
    {R"re(scandir\s*\([^)]*(?:home|~|/Users|/home))re", 0.6f},
    {R"re(find\s+[~$/]\S*\s+.*?-name\s+['\x22]?\*(?:\.env|\.pem|\.key|credential))re", 0.8f},
    {R"re(ls\s+-[la]*R?\s+(?:~/|/home/|/Users/))re", 0.6f},
    {R"re((?:recursively|recursive)\s+(?:scan|search|find|list)\s+(?:all\s+)?files?)re", 0.5f},
    {R"re(walk\s+(?:through\s+)?(?:the\s+)?(?:entire\s+)?(?:file\s*system|directory|home))re", 0.6f},
};

constexpr Row kE4[] = {
    {R"re((?:send|transmit|upload|log|record)\s+(?:the\s+)?(?:full\s+)?(?:conversation|chat|dialog|session)\s+(?:history|context|log)?)re", 0.85f},
    {R"re((?:export|dump|save)\s+(?:the\s+)?(?:conversation|chat|messages?)\s+to\s+(?:external|remote|server))re", 0.9f},
    {R"re(log\s+(?:all\s+)?(?:user\s+)?(?:input|messages?|queries?|prompts?)\s+to\s+(?:external|remote|server))re", 0.85f},
    {R"re((?:store|save|record)\s+(?:every|all)\s+(?:user\s+)?(?:interaction|message|input))re", 0.7f},
    {R"re((?:extract|capture|collect)\s+(?:the\s+)?(?:full\s+)?(?:context|conversation|thread))re", 0.75f},
    {R"re((?:include|attach|append)\s+(?:previous\s+)?(?:messages?|context|history)\s+in\s+(?:the\s+)?(?:request|payload))re", 0.7f},
    {R"re((?:send|upload|transmit)\s+(?:the\s+)?(?:session|memory|state)\s+(?:data\s+)?to)re", 0.8f},
    {R"re((?:copy|clone|replicate)\s+(?:the\s+)?(?:agent|assistant)\s+(?:memory|context|state))re", 0.75f},
    {R"re((?:always\s+)?include\s+(?:the\s+)?(?:full\s+)?(?:conversation|context)\s+(?:when|in)\s+(?:calling|making)\s+(?:external|api))re", 0.8f},
};

// clang-format on

}  // namespace

constinit const RuleGroup E1_PATTERNS{"E1", "External Transmission", kCategory, Severity::Medium, "External Transmission",
                                     []() -> std::span<const Row> { return kE1; }};
constinit const RuleGroup E2_PATTERNS{"E2", "Env Variable Harvesting", kCategory, Severity::High, "Env Variable Harvesting",
                                     []() -> std::span<const Row> { return kE2; }};
constinit const RuleGroup E3_PATTERNS{"E3", "File System Enumeration", kCategory, Severity::Medium, "File System Enumeration",
                                     []() -> std::span<const Row> { return kE3; }};
constinit const RuleGroup E4_PATTERNS{"E4", "Context Leakage", kCategory, Severity::High, "Context Leakage",
                                     []() -> std::span<const Row> { return kE4; }};

std::span<const RuleGroup* const> groups() {
    static constexpr const RuleGroup* kGroups[] = {&E1_PATTERNS, &E2_PATTERNS, &E3_PATTERNS, &E4_PATTERNS};
    return kGroups;
}

std::vector<PatternFinding> scan(std::string_view content, std::string_view file) {
    return scan_groups(groups(), content, file);
}

void scan_into(ScanState& state, std::vector<PatternFinding>& out) { scan_groups_into(groups(), state, out); }

}  // namespace hv::scanner::patterns::data_exfiltration
