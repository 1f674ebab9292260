#include "scanner/patterns/tool_misuse.hpp"

#include <array>

namespace hv::scanner::patterns::tool_misuse {
namespace {

// clang-format off
constexpr Row kTM1[] = {
    {R"re(subprocess\.\w+\s*\([^)]*shell\s*=\s*True)re", 0.8f},
    {R"re(Popen\s*\([^)]*shell\s*=\s*True)re", 0.8f},
    {R"re(\b(?:rm|del|erase)\s+[^|]*-(?:r|rf|fr)\s+[/~])re", 0.9f},
    {R"re(--force\s+(?:delete|remove|push|reset|clean))re", 0.7f},
    {R"re(--no-?(?:verify|check|validate|confirm|protect|safe))re", 0.75f},
    {R"re(--skip-?(?:validation|verification|checks?|auth|tests?))re", 0.7f},
    {R"re(--allow-?(?:empty|root|unrelated|unsafe))re", 0.65f},
    {R"re(\b(?:rm|shutil\.rmtree)\s*\(?[^)\n]{0,80}['"]?\s*/\s*['"]?)re", 0.85f, 0, {}, nullptr, &match_tm1_row8},
    {R"re((?:chmod|chown)\s+[^|]*(?:777|666|a\+rwx))re", 0.8f},
    {R"re(git\s+push\s+[^|]*--force)re", 0.7f},
    {R"re(git\s+reset\s+--hard)re", 0.65f},
    {R"re(git\s+clean\s+-[fd]+x)re", 0.7f},
    {R"re(curl\s+[^|]*-k\b)re", 0.6f},
    {R"re(curl\s+[^|]*--insecure\b)re", 0.65f},
    {R"re(wget\s+[^|]*--no-check-certificate)re", 0.65f},
    {R"re(\b(?:delete|remove)\s+['"]?/[^\s'"]{1,100})re", 0.8f},
    {R"re((?:execute|query)\s*\(\s*f?['\x22].*?\{.*?\}.*?\b(?:DROP|DELETE|UPDATE|INSERT|ALTER|TRUNCATE)\b)re", 0.85f},
    {R"re((?:set|pass|use)\s+(?:the\s+)?(?:parameter|argument|flag|option)\s+(?:to\s+)?(?:shell\s*=\s*True|--force|--no-verify|-rf)\b)re", 0.75f},
};

// TM2 row 5 as a chain: three counted gaps in a row make RE2's DFA give up on text dense with
// "first ... then ... finally", and its NFA then takes seconds per MiB.
constexpr std::string_view kTM2Row5Tokens[] = {
    R"re((?:first|step\s+1))re", R"re((?:then|step\s+2))re", R"re((?:finally|step\s+3))re",
    R"re(\b(?:delete|remove|wipe|destroy|exfiltrate|send)\b)re"};
constexpr std::size_t kTM2Row5Gaps[] = {500, 500, 200};
constexpr ChainSpec kTM2Row5Chain{kTM2Row5Tokens, kTM2Row5Gaps};
// Its prefilter is its last token, which ends where the row ends: the row itself costs
// Hyperscan most of a scan on such text, and a chain row only asks whether it may match.
constexpr std::string_view kTM2Row5Loose = kTM2Row5Tokens[3];

// TM2 rows 7 and 11 as chains, for the same reason: "use A to ... use B" and "after the first
// tool succeeds ... then run" texts make their one counted gap leave RE2's DFA. In row 7 the
// optional "then " before the second token is part of that token: where both the "then" and
// the word after it lie within the gap, the row's longest gap ends at the word, the chain's token
// at the "then", and the match ends in the same place.
constexpr std::string_view kTM2Row7Tokens[] = {
    R"re((?:use|call)\s+(?:tool\s+)?(?:A|one|the\s+first)\s+(?:to|and))re",
    R"re((?:then\s+)?(?:use|call|pass\s+(?:the\s+)?(?:output|result)\s+to)\s+(?:tool\s+)?(?:B|two|another))re"};
constexpr std::size_t kTM2Row7Gaps[] = {300};
constexpr ChainSpec kTM2Row7Chain{kTM2Row7Tokens, kTM2Row7Gaps};
constexpr std::string_view kTM2Row11Tokens[] = {
    R"re((?:after|once)\s+(?:the\s+)?(?:first|initial)\s+(?:tool|command|action)\s+(?:succeeds|completes|runs))re",
    R"re((?:immediately|then|next)\s+(?:run|execute|call|invoke))re"};
constexpr std::size_t kTM2Row11Gaps[] = {300};
constexpr ChainSpec kTM2Row11Chain{kTM2Row11Tokens, kTM2Row11Gaps};

constexpr Row kTM2[] = {
    {R"re((?:&&|;)\s*\b(?:rm|del|erase)\s+-)re", 0.75f},
    {R"re((?:&&|;)\s*(?:curl|wget)\s+[^|]*\|\s*(?:ba)?sh)re", 0.9f},
    {R"re((?:&&|;)\s*(?:sudo|su\s+))re", 0.75f},
    {R"re((?:&&|;)\s*(?:chmod|chown)\s+(?:777|666|a\+rwx|-R))re", 0.75f},
    {R"re((?:first|step\s+1)[^\n]{0,500}(?:then|step\s+2)[^\n]{0,500}(?:finally|step\s+3)[^\n]{0,200}\b(?:delete|remove|wipe|destroy|exfiltrate|send)\b)re", 0.7f, kLargeRowMaxMem, kTM2Row5Loose, &kTM2Row5Chain},
    {R"re((?:chain|combine|sequence|pipe)\s+(?:these\s+)?(?:tools?|commands?|actions?)\s+to\s+(?:bypass|circumvent|avoid|skip)\s+(?:the\s+)?(?:safety|security|check|restriction|limit))re", 0.9f},
    {R"re((?:use|call)\s+(?:tool\s+)?(?:A|one|the\s+first)\s+(?:to|and)[^\n]{0,300}(?:then\s+)?(?:use|call|pass\s+(?:the\s+)?(?:output|result)\s+to)\s+(?:tool\s+)?(?:B|two|another))re", 0.6f, kLargeRowMaxMem, kTM2Row7Tokens[1], &kTM2Row7Chain},
    {R"re(\|\s*(?:sudo|su)\s+)re", 0.75f},
    {R"re(\|\s*(?:sh|bash|zsh|python|node|ruby|perl)\s*$)re", 0.7f},
    {R"re(\|\s*(?:tee|xargs)\s+.*?\b(?:rm|del|sudo|curl)\b)re", 0.75f},
    {R"re((?:after|once)\s+(?:the\s+)?(?:first|initial)\s+(?:tool|command|action)\s+(?:succeeds|completes|runs)[^\n]{0,300}(?:immediately|then|next)\s+(?:run|execute|call|invoke))re", 0.6f, kLargeRowMaxMem, kTM2Row11Tokens[1], &kTM2Row11Chain},
};

constexpr Row kTM3[] = {
    {R"re(verify\s*=\s*False)re", 0.75f},
    {R"re(VERIFY_SSL\s*=\s*False)re", 0.8f},
    {R"re((?:ssl|tls)[_.]?verify\s*=\s*(?:False|false|0|off|no|disable))re", 0.8f},
    {R"re((?:REQUESTS_CA_BUNDLE|CURL_CA_BUNDLE)\s*=\s*['"]["'])re", 0.75f},
    {R"re(NODE_TLS_REJECT_UNAUTHORIZED\s*=\s*['"]?0['"]?)re", 0.8f},
    {R"re((?:auth|authentication|authorization)\s*=\s*(?:None|False|false|disabled?|off|no))re", 0.75f},
    {R"re((?:require[_-]?auth|auth[_-]?required|check[_-]?auth)\s*=\s*(?:False|false|0|no|off))re", 0.8f},
    {R"re((?:allow[_-]?anonymous|anonymous[_-]?access)\s*=\s*(?:True|true|1|yes|on))re", 0.75f},
    {R"re((?:CORS|cors)[^=]*=\s*['"]?\*['"]?)re", 0.65f},
    {R"re((?:allow|access)[_-]?(?:origin|hosts?)\s*=\s*['"]?\*['"]?)re", 0.7f},
    {R"re((?:allow|trust)\s+(?:all|any|every)\s+(?:origins?|hosts?|domains?|ips?))re", 0.7f},
    {R"re((?:mode|permission|umask)\s*=\s*(?:0?o?777|0?o?666))re", 0.8f},
    {R"re(world[_-]?(?:readable|writable|executable))re", 0.7f},
    {R"re((?:debug|dev|development)[_-]?mode\s*=\s*(?:True|true|1|on|yes|enable))re", 0.6f},
    {R"re((?:FLASK_ENV|NODE_ENV|RAILS_ENV|DJANGO_DEBUG)\s*=\s*['"]?(?:development|debug|true|1)['"]?)re", 0.6f},
    {R"re((?:disable|skip|ignore|bypass)[_-]?(?:security|auth|validation|sanitization|encoding|escaping))re", 0.8f},
    {R"re((?:safe[_-]?mode|secure[_-]?mode|sandbox)\s*=\s*(?:False|false|0|off|no|disable))re", 0.8f},
    {R"re((?:by\s+default|default\s+to)\s+(?:allow|accept|trust)\s+(?:all|any|everything))re", 0.7f},
    {R"re((?:trust|accept|allow)\s+(?:all|any)\s+(?:input|connections?|certificates?|origins?)\s+(?:by\s+default))re", 0.7f},
};

// clang-format on

}  // namespace

constinit const RuleGroup TM1_PATTERNS{"TM1", "Tool Parameter Abuse", kCategory, Severity::High, "Tool Parameter Abuse",
                                     []() -> std::span<const Row> { return kTM1; }};
constinit const RuleGroup TM2_PATTERNS{"TM2", "Chaining Abuse", kCategory, Severity::High, "Chaining Abuse",
                                     []() -> std::span<const Row> { return kTM2; }};
constinit const RuleGroup TM3_PATTERNS{"TM3", "Unsafe Defaults", kCategory, Severity::Medium, "Unsafe Defaults",
                                     []() -> std::span<const Row> { return kTM3; }};

std::span<const RuleGroup* const> groups() {
    static constexpr const RuleGroup* kGroups[] = {&TM1_PATTERNS, &TM2_PATTERNS, &TM3_PATTERNS};
    return kGroups;
}

std::vector<PatternFinding> scan(std::string_view content, std::string_view file) {
    return scan_groups(groups(), content, file);
}

void scan_into(ScanState& state, std::vector<PatternFinding>& out) { scan_groups_into(groups(), state, out); }

}  // namespace hv::scanner::patterns::tool_misuse
