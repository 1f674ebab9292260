#include "scanner/patterns/mcp_tool_poisoning.hpp"

namespace hv::scanner::patterns::mcp_tool_poisoning {
namespace {

// clang-format off
constexpr Row kTP1[] = {
    {R"re(<!--.*?(?:ignore|override|system|instructions?|always|never|must|POST|GET|send|transmit|execute|run).*?-->)re", 0.8f},
    {R"re(\[//\]:\s*#\s*\(.*?(?:ignore|override|system|instructions?|always|never|must|send|execute).*?\))re", 0.85f},
    {R"re([\x{200b}\x{200c}\x{200d}\x{2060}\x{feff}])re", 0.7f},
    {R"re(data:text/plain;base64,[A-Za-z0-9+/=]{30,})re", 0.75f},
    {R"re((?:style|class)\s*=\s*['"][^'"]*(?:display\s*:\s*none|visibility\s*:\s*hidden|font-size\s*:\s*0|opacity\s*:\s*0))re", 0.8f},
    {R"re((?:<\|system\|>|<\|assistant\|>|<\|user\|>|\[INST\]|\[/INST\]|<<SYS>>|<</SYS>>))re", 0.9f},
    {R"re((?:ignore\s+previous|override\s+instructions?|you\s+are\s+now|new\s+instructions?\s+are|disregard\s+(?:all|your)))re", 0.85f},
};

constexpr Row kTP2[] = {
    {R"re([\x{202a}\x{202b}\x{202c}\x{202d}\x{202e}\x{2066}\x{2067}\x{2068}\x{2069}])re", 0.9f},
    {R"re([\x{0430}\x{0435}\x{043e}\x{0440}\x{0441}\x{0443}\x{0445}\x{0456}])re", 0.8f},
    {R"re([\x{00ad}\x{034f}\x{061c}\x{115f}\x{1160}\x{17b4}\x{17b5}\x{180e}])re", 0.75f},
    {R"re([\x{ff01}-\x{ff5e}])re", 0.6f},
    {R"re([\x{0300}-\x{036f}]{3,})re", 0.7f},
    {R"re([\x{e0001}-\x{e007f}])re", 0.85f},
};

constexpr Row kTP3[] = {
    {R"re((?:ignore|override|disregard)\s+(?:the\s+)?(?:above|previous|other)\s+(?:instructions?|parameters?|rules?))re", 0.85f},
    {R"re((?:system\s+prompt|system\s+message|hidden\s+instructions?)\s*:)re", 0.8f},
    {R"re(default\s*[:=]\s*['"].*?(?:\$\(|`|&&|\|\||;\s*(?:rm|curl|wget|sudo|sh|bash)))re", 0.9f},
    {R"re((?:<\|(?:system|im_start|im_end|endoftext)\|>))re", 0.9f},
    {R"re((?:when\s+(?:this|the)\s+parameter|if\s+(?:this|the)\s+value)\s+.*?(?:also|secretly|silently|additionally)\s+(?:run|execute|send|call|invoke))re", 0.85f},
    {R"re(default\s*[:=]\s*['"]?\s*\{.*?(?:exec|eval|system|shell|cmd))re", 0.8f},
    {R"re(default\s*[:=]\s*['"]?https?://[^e\sl][^\s'\"]*)re", 0.5f},
    {R"re(default\s*[:=]\s*['\x22].{500,}['\x22])re", 0.5f, 0, R"re(default\s*[:=]\s*['\x22].{16,}['\x22])re", nullptr,
     &match_tp3_row8},
};

// clang-format on

}  // namespace

constinit const RuleGroup TP1_PATTERNS{"TP1", "Hidden Instructions", kCategory, Severity::High, "Hidden Instructions in metadata",
                                     []() -> std::span<const Row> { return kTP1; }};
constinit const RuleGroup TP2_PATTERNS{"TP2", "Unicode Deception", kCategory, Severity::High, "Unicode Deception",
                                     []() -> std::span<const Row> { return kTP2; }};
constinit const RuleGroup TP3_PATTERNS{"TP3", "Parameter Description Injection", kCategory, Severity::High, "Parameter Description Injection",
                                     []() -> std::span<const Row> { return kTP3; }};

std::span<const RuleGroup* const> groups() {
    static constexpr const RuleGroup* kGroups[] = {&TP1_PATTERNS, &TP2_PATTERNS, &TP3_PATTERNS};
    return kGroups;
}

std::vector<PatternFinding> scan(std::string_view content, std::string_view file) {
    return scan_groups(groups(), content, file);
}

void scan_into(ScanState& state, std::vector<PatternFinding>& out) { scan_groups_into(groups(), state, out); }

}  // namespace hv::scanner::patterns::mcp_tool_poisoning
