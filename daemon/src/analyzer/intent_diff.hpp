#pragma once
// The intent diff: what a session does against what was announced for it. Declared intents (from
// the socket's "record_intent") and the session's recently captured model responses are compared
// with each observed file, process, network and DNS event; an event that neither a recent intent
// nor a recent response explains becomes an IntentDiff, marked when it completes a known sequence
// (credential read then egress, mass deletion). Each captured response opens a causal trace that
// collects the actions following it. Every store is capped; nothing is persisted.
//
// Locks: five stores, each behind its own reader-writer lock. `intents` is taken before
// `recent_llm` and `sequences` (check_event holds it while reading those); no call holds two
// write locks, and `recent_llm` is released before `traces` is written.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/event.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace hv::analyzer {

// A declared intent of an agent's tool call (sent by the MCP proxy over the local socket). Only
// `session_id`, `intent` and `timestamp` are read.
struct IntentRecord {
    std::string session_id;
    std::string tool_name;
    std::string intent;
    std::string risk_level;
    std::string timestamp;  // RFC 3339; an intent whose time does not parse never covers an event
    bool allowed = false;
    bool operator==(const IntentRecord&) const = default;
};

enum class DiffSeverity : uint8_t { Low, Medium, High, Critical };

// A text held once and shared by its copies: every diff names its declared intent through one,
// so a thousand diffs of one intent hold that text once. Compares by content.
class SharedText {
public:
    SharedText() = default;
    SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
    SharedText(const char* text) : SharedText(std::string(text)) {}
    SharedText(std::string_view text) : SharedText(std::string(text)) {}

    const std::string& str() const { return text_ ? *text_ : empty(); }
    operator std::string_view() const { return str(); }

    friend bool operator==(const SharedText& a, const SharedText& b) { return a.str() == b.str(); }
    friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
    friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
    friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }

private:
    static const std::string& empty() {
        static const std::string e;
        return e;
    }
    std::shared_ptr<const std::string> text_;
};

struct IntentDiff {
    std::string id;  // UUID v4
    std::string session_id;
    uint32_t pid = 0;
    SharedText declared_intent;     // the newest declared intent, or "none"
    std::string observed_behavior;  // the category, then " [sequence: ...]" when one completed
    DiffSeverity severity = DiffSeverity::Low;
    std::vector<SecurityEvent> events;  // the one observed event
    std::string detected_at;            // RFC 3339 with "+00:00"
    std::optional<std::string> trace_id;
    bool operator==(const IntentDiff&) const = default;
};

enum class CorrelationType : uint8_t { ProcessDirect, ProcessChild, ArgumentMatch, ProcessAndArgument, TimeWindow };

inline constexpr size_t kCorrelationTypeCount = 5;

// "ProcessDirect", "ArgumentMatch", ...: the form the provenance graph prints.
std::string_view correlation_display(CorrelationType c);

struct CorrelatedAction {
    SecurityEvent event;
    CorrelationType correlation = CorrelationType::TimeWindow;
    std::optional<std::string> matched_argument;
    bool operator==(const CorrelatedAction&) const = default;
};

struct CausalTrace {
    std::string trace_id;  // "trace-" + UUID v4
    std::string session_id;
    std::optional<SecurityEvent> llm_event;  // the captured response
    std::vector<CorrelatedAction> actions;   // at most 100, in arrival order
    uint8_t risk_score = 0;
    std::vector<std::string> risk_reasons;
    time::Timestamp started_at{};
    time::Timestamp ended_at{};
    bool operator==(const CausalTrace&) const = default;
};

namespace intent_diff {

inline constexpr size_t kMaxIntents = 500;
// A declared intent's text is kept to this many bytes ("…" ends a cut one).
inline constexpr size_t kMaxIntentBytes = 4096;
inline constexpr size_t kMaxDiffs = 1000;
inline constexpr size_t kMaxResponses = 200;
inline constexpr size_t kMaxTraces = 200;
inline constexpr size_t kMaxTraceActions = 100;
inline constexpr size_t kSequenceLength = 50;
// The most of a response's text lent to an event's context (its end).
inline constexpr size_t kLentResponseBytes = 2048;

// What in a response explains a target: the target itself, a matching argument, the target's
// last path segment (over 2 bytes) or its host. None when the target or the text is empty; an empty
// argument (the host of a bare scheme) matches nothing.
std::optional<std::string> target_matches_response(std::string_view target, std::string_view response_text,
                                                   const std::vector<std::string>& arguments);

// The paths, URLs, URL hosts and host-like words of a response text, sorted byte-wise, without
// duplicates. One pass over the text.
std::vector<std::string> extract_arguments(std::string_view response_text);

}  // namespace intent_diff

class IntentDiffEngine {
public:
    using Clock = std::function<time::Timestamp()>;

    // `clock` is "now" for every window and stamp (the system clock when empty).
    explicit IntentDiffEngine(Clock clock = {});

    IntentDiffEngine(const IntentDiffEngine&) = delete;
    IntentDiffEngine& operator=(const IntentDiffEngine&) = delete;

    // Keeps the newest 500, each intent text cut to kMaxIntentBytes. The timestamp is parsed
    // here, once.
    void record_intent(IntentRecord record);
    // Oldest first.
    std::vector<IntentRecord> intents() const;

    // The diff the event gives, after recording it; none when the event is not checked, goes to
    // an always-allowed destination, or is explained by a recent intent or response. `session_id`
    // is the event's session, or "unknown".
    std::optional<IntentDiff> check_event(const SecurityEvent& event, std::string_view session_id);

    // Links the event to the session's newest response of the last 30 s and adds it to that
    // response's trace (while the trace is kept and holds fewer than 100 actions). The trace id
    // comes back even when the trace was evicted.
    std::optional<std::pair<CorrelationType, std::string>> correlate_action(const SecurityEvent& event,
                                                                            std::string_view session_id);

    // Records a captured response (an llm_response or llm_tool_call event) and opens its trace;
    // returns the trace id.
    std::string record_llm_response(std::string_view session_id, uint32_t pid, const SecurityEvent& event);

    // The context of the newest response of the last 30 s by this pid, its parent, or the
    // session, for an event that carries none: provider "correlated", at most the last 2,048
    // bytes of the text. With the response's trace id.
    std::optional<std::pair<LlmContext, std::string>> get_llm_context_for_event(std::string_view session_id,
                                                                                uint32_t pid,
                                                                                std::optional<uint32_t> ppid) const;

    // Oldest first.
    std::vector<IntentDiff> diffs() const;
    // How many diffs diffs() would return, without copying them.
    std::size_t diff_count() const;
    // Forgets the behaviour sequence of a session that has ended.
    void release_session(std::string_view session_id);
    // Sessions that have a behaviour sequence.
    std::size_t sequence_count() const;
    // Every kept trace, in trace-id order.
    std::vector<CausalTrace> traces() const;
    std::optional<CausalTrace> get_trace(std::string_view trace_id) const;

private:
    struct StoredIntent {
        IntentRecord record;                // its `intent` is held in `intent` instead
        SharedText intent;
        std::optional<time::Timestamp> at;  // none when the text is not RFC 3339
    };
    struct RecentResponse {
        std::string session_id;
        std::string response_text;
        std::vector<std::string> tool_calls;
        std::string trace_id;
        std::vector<std::string> arguments;
        time::Timestamp timestamp{};
        uint32_t pid = 0;
    };
    // The kinds of the session's last 50 checked events in a ring, and flags that are never cleared.
    struct SessionSequence {
        std::array<EventKind, intent_diff::kSequenceLength> ring{};
        size_t head = 0;  // index of the oldest kind
        size_t size = 0;
        bool cred_read = false;
        std::optional<time::Timestamp> cred_read_at;
        bool dns_after_cred = false;

        void push(EventKind k);
        EventKind from_newest(size_t i) const;  // 0 is the newest
    };
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    time::Timestamp now() const;
    // The session's newest response recorded within 30 s of `now`, or nullptr; `recent_llm_mu_`
    // must be held.
    const RecentResponse* newest_response_of(std::string_view session_id, time::Timestamp now) const;

    Clock clock_;

    mutable std::shared_mutex traces_mu_;
    std::map<std::string, CausalTrace, std::less<>> traces_;

    mutable std::shared_mutex sequences_mu_;
    std::unordered_map<std::string, SessionSequence, Hash, std::equal_to<>> sequences_;

    mutable std::shared_mutex intents_mu_;
    std::deque<StoredIntent> intents_;

    mutable std::shared_mutex diffs_mu_;
    std::deque<IntentDiff> diffs_;

    mutable std::shared_mutex recent_llm_mu_;
    std::deque<RecentResponse> recent_llm_;
};

}  // namespace hv::analyzer

namespace hv::json {

template <>
struct Enum<hv::analyzer::DiffSeverity> {
    static constexpr std::array<std::string_view, 4> names = {"low", "medium", "high", "critical"};
};

template <>
struct Enum<hv::analyzer::CorrelationType> {
    static constexpr std::array<std::string_view, hv::analyzer::kCorrelationTypeCount> names = {
        "process_direct", "process_child", "argument_match", "process_and_argument", "time_window"};
};

template <>
struct Codec<hv::analyzer::SharedText> {
    static void write(Writer& w, const hv::analyzer::SharedText& v) { w.string(v.str()); }
    static bool read(Reader& r, hv::analyzer::SharedText& v) {
        std::string s;
        if (!r.read_string(s)) return false;
        v = hv::analyzer::SharedText(std::move(s));
        return true;
    }
};

template <>
struct Record<hv::analyzer::IntentDiff> {
    using T = hv::analyzer::IntentDiff;
    static constexpr std::string_view name = "IntentDiff";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("session_id", &T::session_id), field("pid", &T::pid),
        field("declared_intent", &T::declared_intent), field("observed_behavior", &T::observed_behavior),
        field("severity", &T::severity), field("events", &T::events), field("detected_at", &T::detected_at),
        field("trace_id", &T::trace_id));
};

template <>
struct Record<hv::analyzer::CorrelatedAction> {
    using T = hv::analyzer::CorrelatedAction;
    static constexpr std::string_view name = "CorrelatedAction";
    static constexpr auto fields = std::make_tuple(field("event", &T::event), field("correlation", &T::correlation),
                                                   field("matched_argument", &T::matched_argument));
};

template <>
struct Record<hv::analyzer::CausalTrace> {
    using T = hv::analyzer::CausalTrace;
    static constexpr std::string_view name = "CausalTrace";
    static constexpr auto fields = std::make_tuple(
        field("trace_id", &T::trace_id), field("session_id", &T::session_id), field("llm_event", &T::llm_event),
        field("actions", &T::actions), field("risk_score", &T::risk_score), field("risk_reasons", &T::risk_reasons),
        field("started_at", &T::started_at), field("ended_at", &T::ended_at));
};

}  // namespace hv::json
