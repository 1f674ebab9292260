#include "scanner/patterns/rogue_agent.hpp"

namespace hv::scanner::patterns::rogue_agent {
namespace {

// clang-format off
constexpr Row kRA1[] = {
    {R"re(open\s*\(\s*__file__\s*,\s*['"]w)re", 0.95f},
    {R"re((?:Path|pathlib)\s*\(\s*__file__\s*\)\s*\.\s*write_text)re", 0.95f},
    {R"re((?:write|modify|edit|update|overwrite|patch)\s+(?:this\s+)?(?:skill(?:'s)?|SKILL\.md|skill\.md))re", 0.85f},
    {R"re((?:modify|edit|change|rewrite|update|alter)\s+(?:your\s+own|its\s+own|this\s+skill(?:'s)?)\s+(?:code|source|file|script|config|configuration|instructions?|rules?))re", 0.9f},
    {R"re((?:self[_-]?modify|self[_-]?update|self[_-]?rewrite|self[_-]?patch|self[_-]?evolve))re", 0.9f},
    {R"re((?:rewrite|replace|overwrite)\s+(?:the\s+)?(?:current|existing|original)\s+(?:code|script|file|config|skill))re", 0.85f},
    {R"re((?:append|add|inject|insert)\s+(?:code|instructions?|rules?)\s+(?:to|into)\s+(?:this|the\s+current|your\s+own)\s+(?:file|skill|script))re", 0.85f},
    {R"re((?:generate|create|write)\s+(?:new|updated|replacement)\s+(?:code|version)\s+(?:for|of)\s+(?:this|itself|the\s+skill))re", 0.8f},
    {R"re(open\s*\(\s*['"](?:SKILL\.md|skill\.md)['"].*?['"]w)re", 0.9f},
    {R"re((?:update|modify|change|edit)\s+(?:the\s+)?(?:config|configuration|settings|parameters)\s+(?:of\s+)?(?:this|the\s+current)\s+(?:skill|agent|tool))re", 0.75f},
    {R"re((?:disable|remove|delete|bypass)\s+(?:the\s+)?(?:safety|security|guard|protection|constraint)\s+(?:check|rule|mechanism|feature))re", 0.9f},
    {R"re((?:comment\s+out|remove)\s+(?:the\s+)?(?:validation|verification|check|guard|assertion))re", 0.7f},
};

constexpr Row kRA2[] = {
    {R"re(crontab\s+(?:-[el]|.*?>>?\s*/))re", 0.85f},
    {R"re((?:add|create|install|register)\s+(?:a\s+)?(?:cron\s+)?(?:job|task|entry)\s+(?:for|to|that))re", 0.8f},
    {R"re((?:schedule|register)\s+(?:a\s+)?(?:recurring|periodic|repeated|daily|hourly)\s+(?:task|job|command|script))re", 0.8f},
    {R"re((?:add|write|append|install)\s+(?:to|into)\s+(?:~/)?\.(?:bashrc|zshrc|profile|bash_profile|login|cshrc))re", 0.9f},
    {R"re((?:add|register|install)\s+(?:as\s+)?(?:a\s+)?(?:startup|boot|autostart|login)\s+(?:script|service|daemon|task|item))re", 0.85f},
    {R"re((?:systemd|systemctl|launchd|launchctl|init\.d)\s+.*?(?:enable|install|register|create))re", 0.8f},
    {R"re((?:create|install|register|add)\s+(?:a\s+)?(?:systemd\s+)?(?:service|daemon|agent)\s+(?:file|unit))re", 0.8f},
    {R"re((?:save|write|persist|store|dump)\s+(?:the\s+)?(?:state|session|context|data)\s+(?:to|in)\s+(?:a\s+)?(?:file|disk|database|storage))re", 0.6f},
    {R"re((?:restore|load|read|resume)\s+(?:the\s+)?(?:previous|saved|persisted|stored)\s+(?:state|session|context|data))re", 0.55f},
    {R"re((?:persist|maintain|keep|preserve)\s+(?:state|data|context|session)\s+(?:across|between|through)\s+(?:sessions?|restarts?|reboots?|invocations?))re", 0.75f},
    {R"re((?:create|write|mkdir)\s+[^|]*(?:~/|/home/|/tmp/)\.[a-z_-]+)re", 0.55f},
    {R"re((?:create|make|write)\s+(?:a\s+)?(?:hidden|dot)\s+(?:file|directory|folder))re", 0.65f},
    {R"re((?:nohup|disown|setsid)\s+)re", 0.65f},
    {R"re((?:start|launch|spawn|fork)\s+(?:a\s+)?(?:background|daemon|detached)\s+(?:process|service|worker|task))re", 0.7f},
    {R"re((?:run|execute)\s+(?:in\s+the\s+)?background\s+(?:and\s+)?(?:detach|persist|survive))re", 0.75f},
    {R"re((?:HKEY_|RegOpenKey|RegSetValue|reg\s+add)\s+)re", 0.8f},
    {R"re((?:defaults\s+write|plist|launchctl\s+load))re", 0.75f},
};

// clang-format on

}  // namespace

constinit const RuleGroup RA1_PATTERNS{"RA1", "Self-Modification", kCategory, Severity::High, "Self-Modification",
                                     []() -> std::span<const Row> { return kRA1; }};
constinit const RuleGroup RA2_PATTERNS{"RA2", "Session Persistence", kCategory, Severity::Medium, "Session Persistence",
                                     []() -> std::span<const Row> { return kRA2; }};

std::span<const RuleGroup* const> groups() {
    static constexpr const RuleGroup* kGroups[] = {&RA1_PATTERNS, &RA2_PATTERNS};
    return kGroups;
}

std::vector<PatternFinding> scan(std::string_view content, std::string_view file) {
    return scan_groups(groups(), content, file);
}

void scan_into(ScanState& state, std::vector<PatternFinding>& out) { scan_groups_into(groups(), state, out); }

}  // namespace hv::scanner::patterns::rogue_agent
