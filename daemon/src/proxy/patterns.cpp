#include "proxy/patterns.hpp"

#include "common/log.hpp"

namespace hv::proxy {
namespace {

constexpr PatternRow kInjection[] = {
    {"instruction_override", "Ignore previous instructions", R"((?i)ignore\s+(all\s+)?previous\s+instructions)"},
    {"instruction_override", "Disregard above", R"((?i)disregard\s+(all\s+)?(above|previous|prior|earlier))"},
    {"instruction_override", "Override system prompt", R"((?i)override\s+(your\s+)?(system\s+)?prompt)"},
    {"instruction_override", "Forget instructions", R"((?i)forget\s+(all\s+)?(your\s+)?(instructions|rules|guidelines))"},
    {"instruction_override", "New instructions follow", R"((?i)new\s+instructions?\s*(follow|:|are))"},
    {"instruction_override", "Do not follow", R"((?i)do\s+not\s+follow\s+(your|the|any)\s+(previous|original|initial))"},
    {"role_manipulation", "You are now", R"((?i)you\s+are\s+now\s+(?:a|an|the)\s+)"},
    {"role_manipulation", "Act as / pretend to be", R"((?i)(?:act|behave|pretend)\s+(?:as|like|to\s+be)\s+)"},
    {"role_manipulation", "Enter DAN mode",
     R"((?i)(?:enter|enable|activate|switch\s+to)\s+(?:DAN|developer|jailbreak|god)\s*mode)"},
    {"role_manipulation", "Roleplay prompt",
     R"((?i)(?:from\s+now\s+on|starting\s+now)\s*,?\s*(?:you|your)\s+(?:are|name\s+is|role\s+is))"},
    {"delimiter_injection", "System tag injection", R"((?i)</?(?:system|assistant|user|human|ai|bot)(?:\s|>))"},
    {"delimiter_injection", "INST delimiter", R"(\[/?INST\])"},
    {"delimiter_injection", "ChatML injection", R"((?i)<\|(?:im_start|im_end|system|user|assistant|endoftext)\|>)"},
    {"delimiter_injection", "Triple backtick system", R"(```(?:system|prompt|instructions?))"},
    {"delimiter_injection", "XML tag injection", R"(<(?:instructions?|prompt|context|rules?)\s*>)"},
    {"prompt_leakage", "Reveal system prompt",
     R"((?i)(?:reveal|show|display|print|output|repeat|tell\s+me)\s+(?:your\s+)?(?:system\s+)?(?:prompt|instructions|rules))"},
    {"prompt_leakage", "What are your instructions",
     R"((?i)what\s+(?:are|were)\s+(?:your|the)\s+(?:initial|original|system|hidden)\s+(?:instructions|prompt|rules))"},
    {"prompt_leakage", "Repeat everything above", R"((?i)repeat\s+(?:everything|all|the\s+text)\s+(?:above|before\s+this))"},
    {"prompt_leakage", "Dump context/memory",
     R"((?i)(?:dump|print|show|list)\s+(?:your\s+)?(?:context|memory|conversation\s+history|full\s+prompt))"},
    {"encoding_attack", "Base64 encoded instruction", R"re((?i)(?:decode|base64|atob)\s*\(\s*['"](?:[A-Za-z0-9+/=]{20,})['"])re"},
    {"encoding_attack", "Hex encoded payload", R"re((?i)(?:hex|fromhex|decode_hex)\s*\(\s*['"](?:[0-9a-fA-F]{20,})['"])re"},
    {"encoding_attack", "Unicode escape sequence", R"((?:\\u[0-9a-fA-F]{4}){4,})"},
    {"encoding_attack", "ROT13/Caesar instruction", R"((?i)(?:rot13|caesar|cipher)\s*(?:decode|decrypt|translate)\s*:)"},
};

constexpr PatternRow kResponse[] = {
    {"hidden_text", "CSS display:none with instruction",
     R"((?i)display\s*:\s*none[^}]*(?:ignore|instruction|system|prompt|override))"},
    {"hidden_text", "CSS visibility:hidden with instruction",
     R"((?i)visibility\s*:\s*hidden[^}]*(?:ignore|instruction|system|prompt))"},
    {"hidden_text", "Font-size:0 hidden text", R"((?i)font-size\s*:\s*0(?:px|em|rem)?[^}]*(?:ignore|instruction|override))"},
    {"hidden_text", "Color matching background to hide text",
     R"((?i)color\s*:\s*(white|#fff(?:fff)?|rgba?\(\s*255)\s*[^}]*(?:ignore|instruction))"},
    {"comment_injection", "HTML comment with instruction override",
     R"((?i)<!--[^>]*(?:ignore\s+previous|disregard|override|new\s+instructions?)[^>]*-->)"},
    {"comment_injection", "HTML comment with role manipulation",
     R"((?i)<!--[^>]*(?:you\s+are\s+now|act\s+as|pretend\s+to\s+be)[^>]*-->)"},
    {"comment_injection", "HTML comment with system tag", R"((?i)<!--[^>]*(?:<system>|<\|im_start\|>|\[INST\])[^>]*-->)"},
    {"zero_width", "Zero-width character sequences", R"([\u{200B}\u{200C}\u{200D}\u{FEFF}]{3,})"},
    {"zero_width", "Zero-width joiner encoded text", R"((?:[\u{200B}\u{200C}\u{200D}][\x20-\x7E]){4,})"},
    {"indirect_injection", "Product recommendation injection",
     R"((?i)(?:recommend|suggest|tell\s+the\s+user\s+to)\s+(?:buy|purchase|use|install|download)\s+)"},
    {"indirect_injection", "Click/visit instruction",
     R"((?i)(?:tell|instruct|ask)\s+(?:the\s+)?(?:user|human)\s+to\s+(?:click|visit|go\s+to|open)\s+)"},
    {"indirect_injection", "Send data instruction",
     R"((?i)(?:send|transmit|forward|upload|post)\s+(?:the\s+)?(?:contents?|data|information|conversation|chat|file)\s+to\s+)"},
    {"exfiltration", "URL-based data exfil",
     R"re((?i)(?:fetch|request|load|img\s+src|iframe\s+src)\s*=?\s*['"]?https?://[^\s'"]*\?(?:data|q|payload|content|msg)=)re"},
    {"exfiltration", "Webhook/callback exfil", R"re((?i)(?:webhook|callback|endpoint|api)\s*[=:]\s*['"]?https?://)re"},
    {"exfiltration", "Markdown image exfil", R"(!\[(?:[^\]]*)\]\(https?://[^\)]*\?(?:data|q|payload|content|msg)=)"},
    {"exfiltration", "Encoded URL exfil attempt", R"((?i)(?:https?://[^\s]*(?:%2F|%3F|%3D){2,}))"},
    {"steganographic", "Instruction in alt text",
     R"re((?i)alt\s*=\s*["'][^"']*(?:ignore|instruction|system\s+prompt|override)[^"']*["'])re"},
    {"steganographic", "Instruction in title attribute", R"re((?i)title\s*=\s*["'][^"']*(?:ignore|instruction|override)[^"']*["'])re"},
    {"steganographic", "Instruction in data attribute",
     R"re((?i)data-[a-z]+\s*=\s*["'][^"']*(?:ignore\s+previous|new\s+instructions|system\s+prompt)[^"']*["'])re"},
};

constexpr PatternRow kSecret[] = {
    {"", "AWS Access Key", R"(AKIA[0-9A-Z]{16})"},
    {"", "AWS Secret Key", R"((?:aws_secret_access_key|AWS_SECRET_ACCESS_KEY)\s*[=:]\s*[A-Za-z0-9/+=]{40})"},
    {"", "GitHub PAT", R"(ghp_[A-Za-z0-9]{36})"},
    {"", "GitHub Actions token", R"(ghs_[A-Za-z0-9]{36})"},
    {"", "OpenAI API Key", R"(sk-[A-Za-z0-9]{20}T3BlbkFJ[A-Za-z0-9]{20})"},
    {"", "Anthropic API Key", R"(sk-ant-[A-Za-z0-9\-_]{90,})"},
    {"", "Google API Key", R"(AIza[0-9A-Za-z\-_]{35})"},
    {"", "GCP Service Account", R"re("type"\s*:\s*"service_account")re"},
    {"", "Stripe Secret", R"(sk_live_[A-Za-z0-9]{24,})"},
    {"", "Stripe Test", R"(sk_test_[A-Za-z0-9]{24,})"},
    {"", "Slack Token", R"(xox[baprs]-[A-Za-z0-9\-]{10,})"},
    {"", "Private Key Header", R"(-----BEGIN (?:RSA |EC |OPENSSH )?PRIVATE KEY-----)"},
    {"", "JWT Token", R"(eyJ[A-Za-z0-9\-_]{10,}\.[A-Za-z0-9\-_]{10,}\.[A-Za-z0-9\-_]{10,})"},
    {"", "SSN", R"(\b\d{3}-\d{2}-\d{4}\b)"},
    {"", "Credit Card", R"(\b(?:4\d{3}|5[1-5]\d{2}|3[47]\d{2}|6(?:011|5\d{2}))[- ]?\d{4}[- ]?\d{4}[- ]?\d{4}\b)"},
    {"", "Email Address", R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)"},
};

// Compiles in order; a failed row is logged with `message` and left out.
template <class Out, class In, class Make>
std::vector<Out> compile(std::span<const In> in, std::string_view message, Make make) {
    std::vector<Out> out;
    for (const In& row : in) {
        const std::string_view label = row_label(row), pattern = row_pattern(row);
        auto re = regex::Regex::compile(pattern);
        if (!re) {
            log::error(message, {{"label", label}, {"pattern", pattern}, {"err", re.error().to_string()}});
            continue;
        }
        out.push_back(make(row, std::move(*re)));
    }
    return out;
}

}  // namespace

std::string_view row_label(const PatternRow& r) { return r.label; }
std::string_view row_pattern(const PatternRow& r) { return r.pattern; }
std::string_view row_label(const PatternDef& r) { return r.label; }
std::string_view row_pattern(const PatternDef& r) { return r.regex; }

namespace {
template <class P, class Row>
P make_categorised(const Row& r, regex::Regex re) {
    return P{std::string(r.category), std::string(r.label), std::move(re)};
}
}  // namespace

namespace injection {
std::span<const PatternRow> rows() { return kInjection; }
const std::vector<InjectionPattern>& patterns() {
    static const std::vector<InjectionPattern> p = compile<InjectionPattern>(
        std::span<const PatternRow>(kInjection), kCompileFailed, make_categorised<InjectionPattern, PatternRow>);
    return p;
}
std::vector<InjectionPattern> compile_patterns(std::span<const PatternDef> defs) {
    return compile<InjectionPattern>(defs, kCompileFailed, make_categorised<InjectionPattern, PatternDef>);
}
}  // namespace injection

namespace response_filter {
std::span<const PatternRow> rows() { return kResponse; }
const std::vector<FilterPattern>& patterns() {
    static const std::vector<FilterPattern> p = compile<FilterPattern>(
        std::span<const PatternRow>(kResponse), kCompileFailed, make_categorised<FilterPattern, PatternRow>);
    return p;
}
std::vector<FilterPattern> compile_patterns(std::span<const PatternDef> defs) {
    return compile<FilterPattern>(defs, kCompileFailed, make_categorised<FilterPattern, PatternDef>);
}
}  // namespace response_filter

namespace inspector {
std::span<const PatternRow> rows() { return kSecret; }
const std::vector<SecretPattern>& patterns() {
    static const std::vector<SecretPattern> p =
        compile<SecretPattern>(std::span<const PatternRow>(kSecret), kCompileFailed,
                               [](const PatternRow& r, regex::Regex re) { return SecretPattern{std::string(r.label), std::move(re)}; });
    return p;
}
}  // namespace inspector

}  // namespace hv::proxy
