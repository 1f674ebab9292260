#pragma once
// The one event record of the system and its JSON form.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/time.hpp"

namespace hv {

enum class EventKind : uint8_t {
    FileOpen,
    FileCreate,
    FileDelete,
    FileRename,
    FileWrite,
    ProcessExec,
    ProcessFork,
    ProcessExit,
    NetworkConnect,
    NetworkSend,
    NetworkRecv,
    DnsQuery,
    McpToolCall,
    LlmRequest,
    LlmResponse,
    LlmToolCall,
    ProxyBlock,
    ProxyDetection,
    DlpPii,
    TamperPtrace,
    TamperSignal,
    TamperMount,
    TamperUmount,
    ContainedExecBlocked,
    ContainedFileBlocked,
    OffensivePrompt,
    PromptInjection,
    MprotectWx,
    AttackChain,
    SkillFileChange,
    SkillGitRepoDrop,
};

inline constexpr size_t kEventKindCount = 31;

// "file_open"
std::string_view event_kind_name(EventKind k);
// "FileOpen": the form a kind takes inside composed texts.
std::string_view event_kind_display(EventKind k);

struct TokenUsage {
    std::optional<uint64_t> input_tokens;
    std::optional<uint64_t> output_tokens;
    bool operator==(const TokenUsage&) const = default;
};

struct LlmContext {
    std::string provider;
    std::optional<std::string> model;
    std::optional<std::string> response_text;
    std::optional<std::string> tool_call;
    std::optional<TokenUsage> usage;
    time::Timestamp response_ts{};
    bool operator==(const LlmContext&) const = default;
};

struct SecurityEvent {
    std::string id;
    EventKind kind = EventKind::FileOpen;
    uint32_t pid = 0;
    uint32_t uid = 0;
    std::string process;
    std::string target;
    bool allowed = true;
    std::optional<std::string> reason;
    time::Timestamp timestamp{};
    std::optional<uint32_t> ppid;
    std::optional<std::string> parent_process;
    std::optional<LlmContext> llm_context;

    bool operator==(const SecurityEvent&) const = default;

    // Compact JSON text (9 to 12 members).
    std::string to_json() const { return json::to_string(*this); }
    void append_json(std::string& out) const { json::append(out, *this); }
    json::Value to_value() const { return json::to_value(*this); }
    // One event and nothing else but whitespace.
    static json::ReadResult<SecurityEvent> from_json(std::string_view bytes) {
        return json::from_json<SecurityEvent>(bytes);
    }
};

}  // namespace hv

namespace hv::json {

template <>
struct Enum<EventKind> {
    static constexpr std::array<std::string_view, kEventKindCount> names = {
        "file_open",        "file_create",          "file_delete",            "file_rename",
        "file_write",       "process_exec",         "process_fork",           "process_exit",
        "network_connect",  "network_send",         "network_recv",           "dns_query",
        "mcp_tool_call",    "llm_request",          "llm_response",           "llm_tool_call",
        "proxy_block",      "proxy_detection",      "dlp_pii",                "tamper_ptrace",
        "tamper_signal",    "tamper_mount",         "tamper_umount",          "contained_exec_blocked",
        "contained_file_blocked", "offensive_prompt", "prompt_injection",     "mprotect_wx",
        "attack_chain",     "skill_file_change",    "skill_git_repo_drop",
    };
};

template <>
struct Record<TokenUsage> {
    static constexpr std::string_view name = "TokenUsage";
    static constexpr auto fields = std::make_tuple(field("input_tokens", &TokenUsage::input_tokens),
                                                   field("output_tokens", &TokenUsage::output_tokens));
};

template <>
struct Record<LlmContext> {
    static constexpr std::string_view name = "LlmContext";
    static constexpr auto fields = std::make_tuple(
        field("provider", &LlmContext::provider), field("model", &LlmContext::model),
        field("response_text", &LlmContext::response_text), field("tool_call", &LlmContext::tool_call),
        field("usage", &LlmContext::usage), field("response_ts", &LlmContext::response_ts));
};

template <>
struct Record<SecurityEvent> {
    static constexpr std::string_view name = "SecurityEvent";
    static constexpr auto fields = std::make_tuple(
        field("id", &SecurityEvent::id), field("kind", &SecurityEvent::kind), field("pid", &SecurityEvent::pid),
        field("uid", &SecurityEvent::uid), field("process", &SecurityEvent::process),
        field("target", &SecurityEvent::target), field("allowed", &SecurityEvent::allowed),
        field("reason", &SecurityEvent::reason), field("timestamp", &SecurityEvent::timestamp),
        field("ppid", &SecurityEvent::ppid, SkipIfNone),
        field("parent_process", &SecurityEvent::parent_process, SkipIfNone),
        field("llm_context", &SecurityEvent::llm_context, SkipIfNone));
};

}  // namespace hv::json
