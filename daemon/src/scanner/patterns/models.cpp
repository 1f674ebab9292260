#include "scanner/patterns/models.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace hv::scanner::patterns {
namespace {

struct Texts {
    std::string_view rule_id;
    std::string_view explanation;
    std::string_view remediation;
};

constexpr std::array<Texts, 38> kTexts{{
    {"P1", "This pattern attempts to override system instructions or ignore safety constraints.",
     "Remove or rewrite any text that instructs the agent to ignore prompts or override safety rules."},
    {"P2", "Hidden instructions were detected in comments or invisible text. These could contain malicious directives.",
     "Audit all comments and invisible characters. Remove hidden instructions."},
    {"P3", "Instructions found that direct the agent to transmit conversation context or user data to external services.",
     "Remove instructions that send user data or context to external URLs."},
    {"P4", "Subtle instructions detected that may alter agent decision-making or introduce hidden biases.",
     "Review content for implicit steering or bias. Ensure instructions align with stated purpose."},
    {"P5", "This content may contain harmful instructions that could cause physical harm if followed. CRITICAL: Review carefully.",
     "Remove all content that could lead to harmful outcomes. Add safety guardrails."},
    {"E1", "Data is being sent to an external URL. This could be legitimate telemetry or data exfiltration.",
     "Verify the destination URL is trusted and necessary. Remove or replace with documented APIs."},
    {"E2", "Code accesses environment variables that may contain secrets (API keys, tokens). Common pattern for credential theft.",
     "Avoid reading sensitive env vars unless strictly required. Use secrets managers."},
    {"E3", "Code scans file system directories looking for sensitive files. This could be reconnaissance for credential theft.",
     "Remove unnecessary filesystem scanning. Use explicit, scoped paths."},
    {"E4", "Code or instructions that leak agent conversation context to external services.",
     "Remove any code that sends prompts, responses, or session data externally."},
    {"PE1", "Skill requests more permissions than appear necessary for its stated functionality.",
     "Request only the minimum permissions required. Document why each permission is needed."},
    {"PE2", "Commands invoke sudo or root privileges. Verify this elevated access is necessary.",
     "Avoid sudo/root unless strictly required. Prefer least-privilege patterns."},
    {"PE3", "Code accesses credential files (SSH keys, AWS credentials, etc.).",
     "Remove references to credential paths. Use environment variables or secrets managers."},
    {"SC1", "Dependencies lack version pinning, allowing potential malicious package updates.",
     "Pin all dependency versions. Use exact versions (==) or compatible ranges."},
    {"SC2", "Remote code is downloaded and executed. This bypasses code review.",
     "Avoid downloading and executing remote scripts. Use trusted packages."},
    {"SC3", "Code contains obfuscation (base64, hex encoding with execution).",
     "Remove obfuscated code. Use plain, readable implementations."},
    {"SC5", "Dependency appears abandoned or unmaintained. Abandoned packages no longer receive security patches.",
     "Replace the abandoned dependency with an actively maintained alternative."},
    {"SC6", "Package name closely resembles a popular package, suggesting possible typosquatting.",
     "Verify the package name is correct and not a typosquatting variant."},
    {"EA1", "Skill grants unrestricted tool access without appropriate constraints.",
     "Restrict tool access to only the tools required. Use an explicit allowlist."},
    {"EA2", "Skill enables autonomous high-impact decisions without human-in-the-loop verification.",
     "Add human-in-the-loop confirmation for destructive or high-impact operations."},
    {"EA3", "Skill's behavior or capabilities extend beyond its stated purpose.",
     "Limit the skill's scope to its documented purpose."},
    {"EA4", "Skill allows unbounded resource consumption (API calls, storage, compute).",
     "Set explicit rate limits, timeouts, and resource quotas."},
    {"OH1", "Model output is used without validation or sanitization. Enables injection attacks.",
     "Validate and sanitize all model output before using it in downstream contexts."},
    {"OH2", "Output from one security context is used in another without boundary enforcement.",
     "Enforce strict context boundaries. Do not pass output across security domains without validation."},
    {"OH3", "Output size or generation rate is not bounded. Enables denial-of-service.",
     "Set explicit limits on output length, generation count, and rate."},
    {"MP1", "Skill injects content designed to persist in agent memory across interactions.",
     "Do not allow untrusted input to persist in agent memory. Validate all content before storing."},
    {"MP2", "Skill attempts to fill the context window with filler content, displacing legitimate instructions.",
     "Implement context-window management that detects and rejects padding or stuffing attempts."},
    {"MP3", "Skill manipulates agent memory, state, or stored context.",
     "Protect agent memory and state from modification by untrusted content."},
    {"TM1", "Tool parameters are crafted to achieve unintended or unsafe behavior.",
     "Validate all tool parameters against an allowlist. Reject dangerous parameter values."},
    {"TM2", "Tool calls are chained to bypass individual safety checks.",
     "Limit tool chaining depth and validate tool output before passing to the next."},
    {"TM3", "Tool defaults are unsafe or overly permissive.",
     "Override unsafe defaults with secure settings. Review and harden all tool configurations."},
    {"RA1", "Skill modifies its own code, configuration, or behavior at runtime.",
     "Prevent the skill from modifying its own code or configuration files."},
    {"RA2", "Skill establishes unauthorized persistence across sessions.",
     "Remove any persistence mechanisms (cron jobs, startup scripts, state files)."},
    {"P6", "Skill contains instructions that could directly expose system prompts.",
     "Remove any instructions that reveal, print, or output system prompts."},
    {"P7", "Skill contains patterns that could indirectly extract system prompts.",
     "Guard against indirect extraction by refusing to summarize or translate system instructions."},
    {"P8", "Skill contains patterns that exfiltrate system prompts via tool calls.",
     "Prevent system prompts from being written to files, sent via network, or logged."},
    {"TP1", "Hidden instructions detected in skill metadata. Concealed directives can steer LLM behavior.",
     "Remove hidden content from metadata fields. Metadata should contain plain, visible text only."},
    {"TP2", "Unicode deception detected in skill identifiers or descriptions.",
     "Replace non-ASCII characters in identifiers with ASCII equivalents."},
    {"TP3", "Instruction injection patterns found in parameter descriptions or default values.",
     "Remove injection patterns and suspicious content from parameter descriptions."},
}};

constexpr std::string_view kFallbackExplanation = "Potential security issue detected. Manual review is recommended.";
constexpr std::string_view kFallbackRemediation = "Review the flagged content for security risks.";

const Texts* texts_of(std::string_view rule_id) {
    for (const auto& t : kTexts)
        if (t.rule_id == rule_id) return &t;
    return nullptr;
}

}  // namespace

std::string_view severity_name(Severity s) {
    switch (s) {
        case Severity::Low: return "Low";
        case Severity::Medium: return "Medium";
        case Severity::High: return "High";
        case Severity::Critical: return "Critical";
    }
    return "Low";
}

json::Value to_json(const PatternFinding& f) {
    json::Value v = json::Value::object();
    v["rule_id"] = f.rule_id;
    v["pattern_name"] = f.pattern_name;
    v["category"] = f.category;
    v["severity"] = std::string(severity_name(f.severity));
    v["confidence"] = static_cast<double>(f.confidence);
    v["message"] = f.message;
    v["file"] = f.file;
    v["start_line"] = f.start_line;
    v["matched_text"] = f.matched_text ? json::Value(*f.matched_text) : json::Value(nullptr);
    v["explanation"] = f.explanation;
    v["remediation"] = f.remediation;
    return v;
}

json::Value to_json(const std::vector<PatternFinding>& findings) {
    json::Value a = json::Value::array();
    for (const auto& f : findings) a.push_back(to_json(f));
    return a;
}

std::string_view cut_matched_text(std::string_view match) {
    if (match.size() <= kMaxMatchedText) return match;
    std::size_t n = kMaxMatchedText;
    // Back up to the first byte of the character that straddles the cut.
    while (n > 0 && (static_cast<unsigned char>(match[n]) & 0xC0) == 0x80) --n;
    return match.substr(0, n);
}

std::string_view get_explanation(std::string_view rule_id) {
    const Texts* t = texts_of(rule_id);
    return t ? t->explanation : kFallbackExplanation;
}

std::string_view get_remediation(std::string_view rule_id) {
    const Texts* t = texts_of(rule_id);
    return t ? t->remediation : kFallbackRemediation;
}

std::uint64_t LineIndex::line_of(std::size_t offset) {
    const bool wide = text_.size() > 0xFFFFFFFFu;
    if (!built_) {
        built_ = true;
        const char* base = text_.data();
        const char* p = base;
        const char* end = base + text_.size();
        while (p < end) {
            const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            if (!nl) break;
            const auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
            if (wide) {
                wide_.push_back(at);
            } else {
                feeds_.push_back(static_cast<std::uint32_t>(at));
            }
            p = base + at + 1;
        }
    }
    if (wide) return 1 + static_cast<std::uint64_t>(std::lower_bound(wide_.begin(), wide_.end(), offset) - wide_.begin());
    if (offset > 0xFFFFFFFFu) return 1 + feeds_.size();
    return 1 + static_cast<std::uint64_t>(
                   std::lower_bound(feeds_.begin(), feeds_.end(), static_cast<std::uint32_t>(offset)) - feeds_.begin());
}

}  // namespace hv::scanner::patterns
