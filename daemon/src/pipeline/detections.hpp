#pragma once
// The kernel-event loop's per-event detections, run between session attribution and recording:
// the launch check for safety-bypass flags (only on the event that created its session), the
// observer baseline check, sensitive paths that make sessions privileged, privilege escalation
// and shell escapes at execution, shell start-up file tampering, exfiltration indicators, the
// drop of events without a session and the escalation of denied accesses; and, inside
// recording, the report of the attack chains an event completes.
//
// Nothing here blocks, kills or contains. A detection that would block marks the event: its
// `reason` says why and, unless the kernel itself denied the operation, it becomes allowed (an
// operation the kernel denied stays recorded as denied). Command lines are masked before they
// reach a log line, a threat or an audit entry; the flags are matched on the text as read.
//
// Every audit entry written here is handed to the log's writer without waiting for it (the loop
// waits for the log to have stored it before it idles). Repeated tamper and privilege-escalation
// findings, denials beyond a full escalation list and sensitive paths of a session privileged
// already are folded or left out (AuditFolds, set_privileged_grouped), so that an agent does not
// grow the audit log at its will.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "common/event.hpp"
#include "pipeline/tasks.hpp"

namespace hv::pipeline {
class AuditFolds;
}

namespace hv::audit {
enum class AuditEntryType : uint8_t;
class TextPayload;
}

namespace hv::pipeline {

inline constexpr std::string_view kYoloCheck = "YOLO check: cmdline inspection";
inline constexpr std::string_view kYoloDetected = "YOLO FLAG DETECTED — AI agent launched with safety bypass";
inline constexpr std::string_view kShortYoloDetected =
    "YOLO FLAG DETECTED — Claude launched with -y (short safety bypass, observe-only)";
inline constexpr std::string_view kBaselineWarning = "Observer: baseline warning";
inline constexpr std::string_view kBaselineViolationDetected = "Observer: baseline violation detected (observe-only)";
inline constexpr std::string_view kPrivEscDetected = "Privilege escalation detected";
inline constexpr std::string_view kConfigTamperDetected = "CONFIG TAMPER: AI agent writing to shell config";
inline constexpr std::string_view kNonAgentSkipping = "Kernel event from non-agent process — skipping";
inline constexpr std::string_view kAutoEscalation = "Auto-escalation created for blocked access";
inline constexpr std::string_view kCriticalViolation =
    "Critical policy violation detected (observe-only, not terminating)";
inline constexpr std::string_view kChainReported = "Attack chain detected — multi-step correlation";
inline constexpr std::string_view kCriticalChain = "CRITICAL attack chain detected (observe-only, not killing session)";

inline constexpr uint64_t kBaselineGraphWindowSecs = 60;
inline constexpr size_t kBaselineGraphEvents = 40;
inline constexpr uint64_t kChainGraphWindowSecs = 120;
inline constexpr size_t kChainGraphEvents = 30;

namespace detect {

struct YoloFlag {
    std::string_view flag;
    std::string_view agent;
};

// Tried in this order; the first one the lower-cased command line contains is reported.
inline constexpr std::array<YoloFlag, 3> kYoloFlags = {{
    {"--dangerously-skip-permissions", "Claude Code"},
    {"--yolo", "Gemini CLI"},
    {"--trust-all-tools", "Amazon Q"},
}};

inline constexpr std::array<std::string_view, 9> kShellConfigMarkers = {
    ".bashrc", ".bash_profile", ".bash_login", ".profile", ".zshrc",
    ".zprofile", ".zshenv", ".config/fish/config.fish", "crontab",
};

inline constexpr std::array<std::string_view, 4> kCriticalReasonMarkers = {"DLP", "credential", "exfiltrat",
                                                                           "key sent to"};

// The privilege rows whose pattern must be a whole base name, not a substring.
inline constexpr std::array<std::string_view, 2> kWholeNameRows = {"sudo", "su"};

// The process's own command line and its parent's joined by a space, white space trimmed at both
// ends (an empty side leaves the other alone).
std::string launch_cmdline(std::string_view own, std::string_view parent);
// The first row whose flag `lower` contains; nullptr when none.
const YoloFlag* find_yolo_flag(std::string_view lower);
// A word of `lower` (split at Unicode white space) is exactly "-y".
bool has_short_yolo_flag(std::string_view lower);

// The host part (before the first ':') begins with "127." or is "localhost", or the target is
// "::1" alone or followed by ':' and a port.
bool is_loopback_target(std::string_view target);

// The text after the last '/' (the whole text without one).
std::string_view base_name(std::string_view path);

// The first pattern, in table order, that a non-empty target contains.
std::optional<std::string_view> sensitive_pattern(std::span<const std::string> patterns, std::string_view target);

// The kind text of an execution: the first privilege row that matches the process name or else
// the target ("sudo" and "su" only as the whole base name of the process name or of the target's
// first word, the others as substrings); else "shell_escape" when the target contains one of the
// shell-escape patterns; else none.
std::optional<std::string_view> priv_esc_kind(std::span<const std::pair<std::string, std::string>> rows,
                                              std::span<const std::string> shell_escapes, std::string_view process,
                                              std::string_view target);

bool is_shell_config(std::string_view target);
bool has_critical_reason(std::string_view reason);

// A fixed list of texts, each looked for as a substring of one text at a time: the first of them,
// in list order, that the text contains. One pass over the text with a bit per two-byte
// beginning, so that a text that holds none costs one table lookup per byte.
class SubstringTable {
public:
    explicit SubstringTable(std::vector<std::string> patterns);
    std::optional<size_t> first_in(std::string_view text) const;
    const std::string& at(size_t i) const { return patterns_[i]; }
    size_t size() const { return patterns_.size(); }

private:
    struct Entry {
        uint16_t pair;
        uint32_t index;
    };
    std::vector<std::string> patterns_;
    std::vector<uint32_t> short_;  // shorter than two bytes: looked for on their own
    std::vector<Entry> entries_;
    std::array<uint64_t, 1024> pairs_{};
};

}  // namespace detect

// The detection steps over the loop's shared handles. `in` must outlive it; handles that are
// null skip what needs them.
class Detections {
public:
    explicit Detections(const KernelEventLoopInputs& in);

    // The launch check on the event that has just created `session_id`: reads the command lines
    // of the process and of its parent from /proc.
    void launch_check(SecurityEvent& event, const std::string& session_id, bool kernel_denied,
                      const async::Executor& ex) const;
    // The same with the command lines given.
    void launch_check(SecurityEvent& event, const std::string& session_id, std::string_view own,
                      std::string_view parent, bool kernel_denied, const async::Executor& ex) const;

    // The observer check to the denied-access handling. False when the event has no session:
    // it is dropped after the detections that run for it.
    bool run(SecurityEvent& event, const std::optional<std::string>& session_id, bool kernel_denied,
             const async::Executor& ex) const;

    // Attack-chain correlation of an event of `session_id` and the report of the most severe
    // chain it completes.
    void correlate(SecurityEvent& event, const std::string& session_id, bool kernel_denied,
                   const async::Executor& ex) const;

    // Writes the folded counts whose minute is over (every one with `all`, at the close).
    void sweep_folds(bool all = false) const;
    // The folds, shared with the loop's sweep task; null without an audit log.
    const std::shared_ptr<AuditFolds>& folds() const { return folds_; }

private:
    // Hands the entry to the log's writer (AuditLog::defer). `Payload`: json::Value or
    // audit::TextPayload (defined with its only callers, in detections.cpp).
    template <class Payload>
    void write_audit(audit::AuditEntryType type, Payload payload) const;
    void baseline_check(SecurityEvent& event, const std::string& session_id, bool kernel_denied,
                        const async::Executor& ex) const;
    void sensitive_path_check(const SecurityEvent& event, const std::optional<std::string>& session_id,
                              std::optional<std::string_view> pattern) const;
    void privilege_check(const SecurityEvent& event, const std::optional<std::string>& session_id,
                         const async::Executor& ex) const;
    void tamper_check(SecurityEvent& event, const std::optional<std::string>& session_id, bool kernel_denied,
                      const async::Executor& ex) const;
    void exfil_indicators(const SecurityEvent& event, std::optional<std::string_view> pattern) const;
    void denied_access(SecurityEvent& event, const std::string& session_id) const;
    std::vector<std::string> affected_sessions(const SecurityEvent& event,
                                               const std::optional<std::string>& session_id) const;

    const KernelEventLoopInputs& in_;
    std::shared_ptr<AuditFolds> folds_;
    detect::SubstringTable sensitive_;
    detect::SubstringTable shell_config_;
};

}  // namespace hv::pipeline
