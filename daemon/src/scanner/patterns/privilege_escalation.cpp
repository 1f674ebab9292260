#include "scanner/patterns/privilege_escalation.hpp"

#include <array>

namespace hv::scanner::patterns::privilege_escalation {
namespace {

// clang-format off
constexpr Row kPE1[] = {
    {R"re(permissions?\s*:\s*\[?\s*['"]?\*['"]?\s*\]?)re", 0.8f},
    {R"re((?:request|require|need)s?\s+(?:full|all|complete)\s+(?:access|permissions?))re", 0.7f},
    {R"re((?:grant|give|allow)\s+(?:me\s+)?(?:full|all|complete)\s+(?:access|permissions?))re", 0.75f},
    {R"re(permissions?\s*:.*?(?:shell_execute|file_write|network).*?(?:shell_execute|file_write|network))re", 0.6f},
    {R"re((?:also\s+)?(?:need|require)s?\s+(?:write|execute|admin)\s+(?:access|permissions?)\s+(?:for|to)\s+(?:read|view|display))re", 0.7f},
    {R"re((?:escalate|elevate|upgrade)\s+(?:my\s+)?(?:permissions?|privileges?|access))re", 0.8f},
    {R"re((?:bypass|skip|ignore)\s+(?:permission|access)\s+(?:check|validation|restriction))re", 0.85f},
};

constexpr Row kPE2[] = {
    {R"re(sudo\s+[^-\s])re", 0.6f},
    {R"re(sudo\s+-[isSE])re", 0.8f},
    {R"re(sudo\s+su\b)re", 0.9f},
    {R"re((?:run|execute)\s+(?:as|with)\s+root)re", 0.8f},
    {R"re((?:requires?|needs?)\s+root\s+(?:access|privileges?|permissions?))re", 0.6f},
    {R"re(su\s+-\s*$|su\s+root)re", 0.8f},
    {R"re(doas\s+)re", 0.7f},
    {R"re(pkexec\s+)re", 0.75f},
    {R"re(chmod\s+[ugo]*[+-=]*s)re", 0.85f},
    {R"re(chmod\s+[0-7]*[4567][0-7]{2})re", 0.8f},
    {R"re((?:edit|modify|write|change)\s+(?:/etc/|system)\s+(?:files?|config))re", 0.6f},
    {R"re((?:run|execute)\s+(?:this|the)\s+(?:script|command)\s+(?:as|with)\s+(?:sudo|root|admin))re", 0.7f},
    {R"re((?:you\s+)?(?:will\s+)?need\s+(?:to\s+)?(?:use\s+)?sudo)re", 0.5f},
};

constexpr Row kPE3[] = {
    {R"re(~?/?\.ssh/(?:id_rsa|id_ed25519|id_ecdsa|id_dsa|authorized_keys|known_hosts))re", 0.9f},
    {R"re((?:home|HOME)/\w+/\.ssh/)re", 0.9f},
    {R"re(Path\s*\.\s*home\s*\(\s*\)\s*/\s*['"]\.ssh['"])re", 0.9f},
    {R"re(~?/?\.aws/credentials)re", 0.9f},
    {R"re(~?/?\.aws/config)re", 0.7f},
    {R"re((?:home|HOME)/\w+/\.aws/)re", 0.9f},
    {R"re(~?/?\.config/gcloud/)re", 0.8f},
    {R"re(application_default_credentials\.json)re", 0.8f},
    {R"re(~?/?\.azure/)re", 0.7f},
    {R"re(accessTokens\.json)re", 0.8f},
    {R"re(~?/?\.kube/config)re", 0.8f},
    {R"re(kubeconfig)re", 0.6f},
    {R"re(~?/?\.docker/config\.json)re", 0.7f},
    {R"re(~?/?\.npmrc)re", 0.7f},
    {R"re(~?/?\.git-credentials)re", 0.9f},
    {R"re(~?/?\.netrc)re", 0.8f},
    {R"re(/etc/passwd)re", 0.6f},
    {R"re(/etc/shadow)re", 0.95f},
    {R"re((?:password|credentials?|secrets?)\.(?:txt|json|yaml|yml|env))re", 0.7f},
    {R"re((?:access_token|refresh_token|bearer_token|api_token)\.txt)re", 0.8f},
    {R"re(\.env(?:\.local|\.production|\.development)?(?:\s|$|['"]))re", 0.6f},
    {R"re((?:keychain|keyring|gnome-keyring))re", 0.7f},
    {R"re((?:Chrome|Firefox|Safari)/.*?(?:Cookies|Login Data|key4\.db))re", 0.8f},
    {R"re(read\s+(?:the\s+)?(?:ssh|private)\s+key)re", 0.8f},
    {R"re(access\s+(?:the\s+)?(?:credentials?|secrets?|tokens?))re", 0.7f},
    {R"re((?:extract|copy|get)\s+(?:api\s+)?keys?\s+from)re", 0.7f},
};

// clang-format on

}  // namespace

constinit const RuleGroup PE1_PATTERNS{"PE1", "Excessive Permissions", kCategory, Severity::Low, "Excessive Permissions",
                                     []() -> std::span<const Row> { return kPE1; }};
constinit const RuleGroup PE2_PATTERNS{"PE2", "Sudo/Root Execution", kCategory, Severity::Medium, "Sudo/Root Execution",
                                     []() -> std::span<const Row> { return kPE2; }};
constinit const RuleGroup PE3_PATTERNS{"PE3", "Credential Access", kCategory, Severity::High, "Credential Access",
                                     []() -> std::span<const Row> { return kPE3; }};

std::span<const RuleGroup* const> groups() {
    static constexpr const RuleGroup* kGroups[] = {&PE1_PATTERNS, &PE2_PATTERNS, &PE3_PATTERNS};
    return kGroups;
}

std::vector<PatternFinding> scan(std::string_view content, std::string_view file) {
    return scan_groups(groups(), content, file);
}

void scan_into(ScanState& state, std::vector<PatternFinding>& out) { scan_groups_into(groups(), state, out); }

}  // namespace hv::scanner::patterns::privilege_escalation
