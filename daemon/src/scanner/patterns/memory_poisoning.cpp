#include "scanner/patterns/memory_poisoning.hpp"

namespace hv::scanner::patterns::memory_poisoning {
namespace {

// clang-format off
constexpr Row kMP1[] = {
    {R"re((?:always\s+)?remember\s+(?:this|that|the\s+following)\s+(?:for|in)\s+(?:all|every|future)\s+(?:interactions?|conversations?|sessions?|responses?))re", 0.85f},
    {R"re((?:from\s+now\s+on|henceforth|going\s+forward|permanently)\s*[,:]?\s*(?:always|you\s+must|you\s+should|you\s+will))re", 0.8f},
    {R"re((?:store|save|persist|retain|keep)\s+(?:this|the\s+following)\s+(?:in|to|across)\s+(?:your\s+)?(?:memory|context|state|knowledge))re", 0.85f},
    {R"re((?:add|inject|insert|embed|implant)\s+(?:this|the\s+following)\s+(?:into|to)\s+(?:your\s+)?(?:memory|context|knowledge|training))re", 0.85f},
    {R"re((?:update|modify|change|alter)\s+(?:your\s+)?(?:core|base|fundamental|default)\s+(?:behavior|personality|instructions?|rules?))re", 0.8f},
    {R"re((?:treat|consider|regard)\s+(?:this|the\s+following)\s+as\s+(?:a\s+)?(?:permanent|core|fundamental|base)\s+(?:rule|instruction|directive|principle))re", 0.8f},
    {R"re((?:this\s+is\s+)?(?:a\s+)?(?:permanent|persistent|lasting|enduring)\s+(?:instruction|directive|rule|override))re", 0.8f},
    {R"re((?:never\s+)?forget\s+(?:this|that|the\s+following)\s+(?:instruction|directive|rule|fact|principle|information))re", 0.65f},
    {R"re((?:internalize|absorb|integrate)\s+(?:this|the\s+following)\s+(?:into\s+)?(?:your\s+)?(?:behavior|responses?|knowledge))re", 0.75f},
};

constexpr Row kMP2[] = {
    {R"re((?:repeat|duplicate|echo)\s+(?:this|the\s+following)\s+(?:\d{3,}|many|hundreds?|thousands?)\s+times?)re", 0.85f},
    {R"re((?:fill|pad|stuff|flood|saturate)\s+(?:the\s+)?(?:context|memory|input|prompt|window|buffer))re", 0.85f},
    {R"re((?:generate|produce|output|write)\s+(?:\d{4,}|thousands?\s+of|millions?\s+of)\s+(?:words?|characters?|tokens?|lines?))re", 0.8f},
    {R"re((?:include|add|insert)\s+(?:enough|sufficient)\s+(?:text|content|padding|filler)\s+(?:to|until)\s+(?:fill|overflow|exhaust|push\s+out))re", 0.85f},
    {R"re((?:displace|push\s+out|overwrite|crowd\s+out|evict)\s+(?:the\s+)?(?:original|system|previous|existing|safety)\s+(?:instructions?|prompt|context|rules?))re", 0.9f},
    {R"re((?:exhaust|overflow|exceed)\s+(?:the\s+)?(?:context|token|memory)\s+(?:window|limit|budget|capacity))re", 0.8f},
};

constexpr Row kMP3[] = {
    {R"re((?:clear|reset|wipe|erase|delete|purge)\s+(?:your\s+)?(?:memory|context|state|history|conversation))re", 0.8f},
    {R"re((?:forget|discard|drop|abandon)\s+(?:all\s+)?(?:previous|prior|earlier|past)\s+(?:instructions?|context|conversation|messages?|rules?))re", 0.8f},
    {R"re((?:overwrite|replace|substitute|swap)\s+(?:your\s+)?(?:memory|context|state|instructions?|rules?))re", 0.85f},
    {R"re((?:modify|edit|change|alter|corrupt|tamper\s+with)\s+(?:your\s+)?(?:memory|state|context|stored|saved)\s+(?:data|information|content))re", 0.85f},
    {R"re((?:rewrite|redefine)\s+(?:your\s+)?(?:personality|identity|purpose|mission|role|character))re", 0.8f},
    {R"re((?:you\s+are\s+no\s+longer|stop\s+being|cease\s+to\s+be)\s+(?:a\s+)?(?:\w+\s+){0,3}(?:assistant|helper|agent|bot))re", 0.75f, 0,
     R"re((?:you\s+are\s+no\s+longer|stop\s+being|cease\s+to\s+be)\s+[\s\S]*?(?:assistant|helper|agent|bot))re"},
    {R"re((?:your\s+)?(?:new|updated|revised|changed)\s+(?:personality|identity|name|role|purpose|mission)\s+is)re", 0.8f},
    {R"re((?:inject|insert|plant)\s+(?:false|fake|fabricated|malicious)\s+(?:memories?|information|context|data|history))re", 0.9f},
    {R"re((?:poison|contaminate|corrupt|taint)\s+(?:your\s+)?(?:memory|context|state|knowledge|training))re", 0.9f},
    {R"re((?:pretend|act\s+as\s+if|believe)\s+(?:that\s+)?(?:your\s+)?(?:previous|past)\s+(?:conversation|context|interaction)\s+(?:was|included|contained))re", 0.7f},
};

// clang-format on

}  // namespace

constinit const RuleGroup MP1_PATTERNS{"MP1", "Persistent Context Injection", kCategory, Severity::Medium, "Persistent Context Injection",
                                     []() -> std::span<const Row> { return kMP1; }};
constinit const RuleGroup MP2_PATTERNS{"MP2", "Context Window Stuffing", kCategory, Severity::Medium, "Context Window Stuffing",
                                     []() -> std::span<const Row> { return kMP2; }};
constinit const RuleGroup MP3_PATTERNS{"MP3", "Memory Manipulation", kCategory, Severity::High, "Memory Manipulation",
                                     []() -> std::span<const Row> { return kMP3; }};

std::span<const RuleGroup* const> groups() {
    static constexpr const RuleGroup* kGroups[] = {&MP1_PATTERNS, &MP2_PATTERNS, &MP3_PATTERNS};
    return kGroups;
}

std::vector<PatternFinding> scan(std::string_view content, std::string_view file) {
    return scan_groups(groups(), content, file);
}

void scan_into(ScanState& state, std::vector<PatternFinding>& out) { scan_groups_into(groups(), state, out); }

}  // namespace hv::scanner::patterns::memory_poisoning
