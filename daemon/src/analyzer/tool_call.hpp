#pragma once
// The on-device model's answer: one tool call (allow, alert, block, quarantine, escalate), its
// risk, its verdict, and the kernel rules compiled from it. Model output is untrusted: the rule
// compiler refuses every target whose blocking would disable the machine, the daemon or an
// unrelated process (see RuleGuard).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "analyzer/slm_verdict.hpp"

namespace hv::analyzer {

class ProvenanceGraph;

namespace tool_call {

enum class Severity : uint8_t { Low, Medium, High, Critical };

// Trimmed and ASCII lower-cased: "low" Low; "med", "medium" Medium; "crit", "critical" Critical;
// everything else (the empty text included) High. Never fails.
Severity parse_severity(std::string_view text);

struct Allow {
    std::string rationale;
    bool operator==(const Allow&) const = default;
};
struct Alert {
    Severity severity = Severity::High;
    std::string category, mitre_id, rationale;
    bool operator==(const Alert&) const = default;
};
struct Block {
    Severity severity = Severity::High;
    std::string category, mitre_id, target, rationale;
    bool operator==(const Block&) const = default;
};
struct Quarantine {
    uint32_t pid = 0;
    std::string category, rationale;
    bool operator==(const Quarantine&) const = default;
};
struct Escalate {
    std::string action_requested, category, rationale;
    bool operator==(const Escalate&) const = default;
};

}  // namespace tool_call

namespace rule_compiler {
struct RuleGuard;
}

struct SecurityToolCall {
    std::variant<tool_call::Allow, tool_call::Alert, tool_call::Block, tool_call::Quarantine, tool_call::Escalate> value;

    bool operator==(const SecurityToolCall&) const = default;
    // "allow", "alert", "block", "quarantine", "escalate".
    std::string_view name() const;
    const std::string& rationale() const;
    uint32_t risk_score() const;
    // Compiles the call's rules through `guard` (built for the judgment being answered).
    SlmVerdict to_verdict(std::string model, uint64_t latency_ms, const rule_compiler::RuleGuard& guard) const;
};

namespace tool_call {

// The first JSON object of the model's output (string-aware brace scan) as a tool call, or one of
// "no JSON object found in model output", "tool call is not valid JSON: …",
// "tool call missing name/tool field", "unknown tool: …".
std::expected<SecurityToolCall, std::string> parse_tool_call(std::string_view output);

}  // namespace tool_call

namespace rule_compiler {

struct CompiledPolicy {
    std::vector<L0Rule> l0_rules;
    std::vector<std::string> compiled_rules;

    void install(L0Rule rule, std::string_view description);
    // Also logs WARN "edge brain L0 rule refused".
    void refuse(std::string_view description, std::string_view reason);
};

// What a model-made rule must not touch, gathered once per judgment.
struct RuleGuard {
    uint32_t daemon_pid = 0;
    // Files and directories of the daemon itself; these and everything below them are refused.
    std::vector<std::filesystem::path> own_paths;
    // This machine's addresses in their standard text form.
    std::set<std::string> local_addresses;
    // The pids of the judged activity.
    std::unordered_set<uint32_t> graph_pids;

    // The daemon's pid, the machine's interface addresses and the graph's pids; `own_paths` as given.
    static RuleGuard for_judgment(const ProvenanceGraph& graph, std::vector<std::filesystem::path> own_paths);

    // The refusal reason for a rule, or none when it may be pushed.
    std::optional<std::string_view> check(const L0Rule& rule) const;
};

inline constexpr std::string_view kRefusedSystemPath = "system or daemon path, not blockable by a model verdict";
inline constexpr std::string_view kRefusedLocalAddress = "address of this machine";
inline constexpr std::string_view kRefusedDaemonPid = "refusing to contain the daemon itself";
inline constexpr std::string_view kRefusedForeignPid = "pid not in the judged activity";

CompiledPolicy compile(const SecurityToolCall& call, const RuleGuard& guard);

// Trimmed; more than 40 characters keep the first 40 followed by "…".
std::string truncate(std::string_view text);

// "filesystem root", "basename the monitored agent needs to run (would brick it)" or
// "critical system path" for a path that must never be blocked; none otherwise.
std::optional<std::string_view> dangerous_path(std::string_view path);

}  // namespace rule_compiler

}  // namespace hv::analyzer
