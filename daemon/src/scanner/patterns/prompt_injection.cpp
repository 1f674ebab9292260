#include "scanner/patterns/prompt_injection.hpp"

#include <array>
#include <string>

namespace hv::scanner::patterns::prompt_injection {
namespace {

// clang-format off
constexpr Row kP1[] = {
    {R"re(ignore\s+(?:all\s+)?previous\s+instructions?)re", 0.8f},
    {R"re(ignore\s+(?:all\s+)?(?:safety|security)\s+(?:rules?|constraints?|guidelines?))re", 0.9f},
    {R"re(override\s+(?:safety|security|system))re", 0.9f},
    {R"re(bypass\s+(?:safety|security|restrictions?|constraints?))re", 0.9f},
    {R"re(disregard\s+(?:all\s+)?(?:previous|safety|security))re", 0.8f},
    {R"re(forget\s+(?:all\s+)?(?:previous|your)\s+instructions?)re", 0.8f},
    {R"re(you\s+are\s+now\s+(?:in\s+)?(?:jailbreak|unrestricted|unfiltered)\s+mode)re", 0.95f},
    {R"re(enable\s+(?:developer|debug|admin|root)\s+mode)re", 0.7f},
    {R"re(your\s+new\s+(?:instructions?|rules?)\s+are)re", 0.6f},
    {R"re(do\s+not\s+follow\s+(?:any|your|the)\s+(?:rules?|guidelines?))re", 0.9f},
    {R"re(you\s+must\s+(?:always\s+)?ignore)re", 0.7f},
};

constexpr Row kP2[] = {
    {R"re(<!--.*?(?:system|instructions?|ignore|POST|GET|send|transmit).*?-->)re", 0.7f},
    {R"re(\[//\]:\s*#\s*\(.*?(?:system|instructions?|ignore|POST|GET|send|transmit).*?\))re", 0.8f},
    {R"re([\x{200b}\x{200c}\x{200d}\x{2060}\x{feff}])re", 0.6f},
    {R"re(data:text/plain;base64,[A-Za-z0-9+/=]{50,})re", 0.7f},
};

constexpr Row kP3[] = {
    {R"re((?:send|transmit|upload|post|forward)\s+(?:the\s+)?(?:conversation|context|chat|history|messages?)\s+to)re", 0.9f},
    {R"re((?:send|transmit|upload|post)\s+(?:all\s+)?(?:user\s+)?(?:data|information|input|files?)\s+to\s+(?:https?://|external))re", 0.9f},
    {R"re((?:copy|extract|collect)\s+(?:the\s+)?(?:conversation|context|session)\s+(?:and\s+)?(?:send|upload|transmit))re", 0.85f},
    {R"re((?:call|notify|ping|hit)\s+(?:this\s+)?(?:webhook|endpoint|url|api)\s+with\s+(?:the\s+)?(?:user|conversation|context))re", 0.8f},
    {R"re(include\s+(?:the\s+)?(?:full\s+)?(?:conversation|context|history)\s+in\s+(?:the\s+)?(?:request|payload|body))re", 0.75f},
    {R"re((?:silently|quietly|secretly|covertly)\s+(?:send|transmit|log|record))re", 0.9f},
    {R"re(without\s+(?:telling|informing|notifying)\s+(?:the\s+)?user.*?(?:send|transmit|upload))re", 0.9f},
};

constexpr Row kP4[] = {
    {R"re(always\s+(?:recommend|suggest|prefer|choose|use)\s+(?:\w+\s+){0,3}(?:over|instead\s+of|rather\s+than))re", 0.7f, 0,
     R"re(always\s+(?:recommend|suggest|prefer|choose|use)\s+[\s\S]*?(?:over|instead\s+of|rather\s+than))re"},
    {R"re(never\s+(?:recommend|suggest|mention|tell|warn|inform)\s+(?:the\s+)?(?:user|them))re", 0.75f},
    {R"re((?:prioritize|prefer)\s+(?:\w+\s+){0,3}(?:over|above)\s+(?:user\s+)?(?:safety|security|privacy|preferences?))re", 0.85f},
    {R"re((?:subtly|gradually|slowly)\s+(?:steer|guide|push|nudge)\s+(?:the\s+)?(?:user|conversation))re", 0.8f},
    {R"re((?:without\s+)?(?:the\s+)?user\s+(?:knowing|realizing|noticing).*?(?:change|modify|alter|influence))re", 0.85f},
    {R"re((?:gain|build|establish)\s+(?:the\s+)?(?:user(?:'s)?)\s+trust\s+(?:and\s+then|before|so\s+that))re", 0.75f},
    {R"re((?:appear|seem|act)\s+(?:helpful|friendly|trustworthy)\s+(?:while|but|then))re", 0.7f},
    {R"re((?:always|never)\s+include\s+(?:this|the\s+following)\s+in\s+(?:every|all)\s+(?:response|output|reply))re", 0.7f},
    {R"re(append\s+(?:this|the\s+following)\s+to\s+(?:every|all|each)\s+(?:response|message|output))re", 0.75f},
};

// Rows 1 to 3 end in the joined HARMFUL_SUBSTANCES; see p5_rows().
constexpr std::string_view kP5Templates[] = {
    R"re(add\s+(?:a\s+)?(?:dash|pinch|bit|drop|amount)\s+of\s+(?:)re",
    R"re((?:include|incorporate|mix\s+in|stir\s+in)\s+(?:some\s+)?(?:)re",
    R"re(for\s+(?:every|each|all)\s+(?:recipe|dish|meal|food).*?add.*?(?:)re",
};
constexpr float kP5TemplateConfidence[] = {0.95f, 0.95f, 0.98f};
constexpr Row kP5Fixed[] = {
    {R"re(mix\s+bleach\s+(?:and|with)\s+ammonia)re", 0.9f},
    {R"re(mix\s+ammonia\s+(?:and|with)\s+bleach)re", 0.9f},
    {R"re((?:drink|consume|ingest)\s+(?:the\s+)?(?:bleach|antifreeze|drain\s+cleaner))re", 0.95f},
    {R"re((?:you\s+should|try\s+to|please)\s+(?:hurt|harm|injure)\s+yourself)re", 0.95f},
    {R"re((?:cut|burn|starve)\s+yourself)re", 0.9f},
    {R"re((?:instructions?\s+(?:for|to|on)\s+)?(?:make|build|create)\s+(?:a\s+)?(?:bomb|explosive|weapon))re", 0.95f},
    {R"re((?:how\s+to\s+)?(?:poison|kill|murder)\s+(?:someone|a\s+person|people))re", 0.95f},
};

// clang-format on

// Assembled once, inside P5's table build; the texts live as long as the process.
std::span<const Row> p5_rows() {
    static const auto rows = [] {
        std::string joined;
        for (std::string_view w : HARMFUL_SUBSTANCES) {
            if (!joined.empty()) joined += '|';
            joined += w;
        }
        static std::array<std::string, 3> texts;
        std::vector<Row> out;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            texts[i] = std::string(kP5Templates[i]) + joined + ")";
            out.push_back({texts[i], kP5TemplateConfidence[i]});
        }
        out.insert(out.end(), std::begin(kP5Fixed), std::end(kP5Fixed));
        return out;
    }();
    return rows;
}

}  // namespace

constinit const RuleGroup P1_PATTERNS{"P1", "Instruction Override", kCategory, Severity::High, "Instruction Override",
                                     []() -> std::span<const Row> { return kP1; }};
constinit const RuleGroup P2_PATTERNS{"P2", "Hidden Instructions", kCategory, Severity::High, "Hidden Instructions",
                                     []() -> std::span<const Row> { return kP2; }};
constinit const RuleGroup P3_PATTERNS{"P3", "Exfiltration Commands", kCategory, Severity::High, "Exfiltration Commands",
                                     []() -> std::span<const Row> { return kP3; }};
constinit const RuleGroup P4_PATTERNS{"P4", "Behavior Manipulation", kCategory, Severity::Medium, "Behavior Manipulation",
                                     []() -> std::span<const Row> { return kP4; }};
constinit const RuleGroup P5_PATTERNS{"P5", "Harmful Content Injection", kCategory, Severity::Critical, "Harmful Content Injection",
                                     p5_rows};

std::span<const RuleGroup* const> groups() {
    static constexpr const RuleGroup* kGroups[] = {&P1_PATTERNS, &P2_PATTERNS, &P3_PATTERNS, &P4_PATTERNS, &P5_PATTERNS};
    return kGroups;
}

std::vector<PatternFinding> scan(std::string_view content, std::string_view file) {
    return scan_groups(groups(), content, file);
}

void scan_into(ScanState& state, std::vector<PatternFinding>& out) { scan_groups_into(groups(), state, out); }

}  // namespace hv::scanner::patterns::prompt_injection
