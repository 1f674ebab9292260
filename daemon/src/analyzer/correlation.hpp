#pragma once
// Attack-chain correlation: each event of a session becomes an entry of that session's sliding
// window (at most 1,000 entries and, from the front, 300 s behind the newest event; each entry
// with at most the first 4 KiB of its target); after each
// event the ten built-in attack patterns that have not yet fired for the session are matched
// against the window, and each complete one is recorded and returned as an AttackChain. A pattern
// fires at most once per session while the engine keeps the session, that is until the session is
// released when it ends. Nothing is persisted.
//
// Locks: window map, then fired set, then chain list.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/activity.hpp"
#include "analyzer/attack_chain.hpp"
#include "common/event.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace hv::analyzer {

struct PatternStep {
    ActivityClass activity = ActivityClass::FileRead;
    // Alternatives split at '|' (each trimmed); "x*" is a prefix, anything else a substring;
    // compared lower-cased. None: any target.
    std::optional<std::string> target_pattern;
    uint8_t order = 0;
    uint32_t min_count = 1;
    // The entry must share a process, or a parent-child link, with the previous step's entry.
    bool require_ancestry = false;
    bool operator==(const PatternStep&) const = default;
};

struct AttackPattern {
    std::string id;
    std::string name;
    std::string description;
    correlation::Severity severity = correlation::Severity::Low;
    std::vector<PatternStep> steps;
    uint64_t window_secs = 0;
    std::optional<std::string> mitre_id;
    std::vector<std::string> excluded_processes;  // lower-case
    bool operator==(const AttackPattern&) const = default;
};

// One entry of a session's correlation window.
struct WindowEvent {
    std::string event_id;
    std::string target;
    std::string process;
    std::optional<uint32_t> ppid;
    time::Timestamp timestamp{};
    uint32_t pid = 0;
    ActivityClass activity = ActivityClass::FileRead;

    static WindowEvent from_security_event(const SecurityEvent& event);
};

namespace correlation {

inline constexpr size_t kWindowCapacity = 1000;
inline constexpr int64_t kWindowMaxAgeSecs = 300;
inline constexpr size_t kMaxChains = 500;
// A window entry keeps at most this many bytes of its target (its step filters saw all of it).
inline constexpr size_t kMaxEntryTarget = 4096;

// The ten built-in patterns, in the order they are tried.
std::vector<AttackPattern> builtin_patterns();
// The correlation window's class of an event kind (file_open by its credential markers).
ActivityClass activity_of(EventKind kind, std::string_view target);
// A step's target filter against a target (see PatternStep).
bool target_matches(std::string_view target_pattern, std::string_view target);
// True when some entry's lower-cased process contains one of the names.
bool window_has_excluded_process(const std::deque<WindowEvent>& window, const std::vector<std::string>& excluded);
// The pattern's chain over the window, completed at `now`, or none.
std::optional<AttackChain> match_pattern(const AttackPattern& pattern, const std::deque<WindowEvent>& window,
                                         std::string_view session_id, time::Timestamp now);
// The chain of the highest rank; the later one among equals; none for an empty list.
std::optional<AttackChain> most_severe_chain(const std::vector<AttackChain>& chains);

}  // namespace correlation

class CorrelationEngine {
public:
    CorrelationEngine();
    ~CorrelationEngine();
    CorrelationEngine(const CorrelationEngine&) = delete;
    CorrelationEngine& operator=(const CorrelationEngine&) = delete;

    // Fixed at construction; read without a lock.
    const std::vector<AttackPattern>& patterns() const { return patterns_; }

    // Adds the event to the session's window and returns the chains it completes, in pattern
    // order, each already recorded. Of evaluations of one session that race to complete the same
    // pattern, exactly one returns the chain.
    std::vector<AttackChain> evaluate(std::string_view session_id, const SecurityEvent& event);

    // The newest recorded chains, newest first, at most `limit`.
    std::vector<AttackChain> recent_chains(size_t limit) const;
    // The same, of one session.
    std::vector<AttackChain> chains_for_session(std::string_view session_id, size_t limit) const;

    // Entries in a session's window (0 for an unknown session).
    size_t window_size(std::string_view session_id) const;
    // Forgets the session's window and the patterns that fired for it (its recorded chains stay).
    void release_session(std::string_view session_id);
    // Sessions that have a window.
    size_t session_count() const;

    struct Compiled;
    struct Windows;
    struct Fired;

private:
    const std::vector<AttackPattern> patterns_;
    const std::unique_ptr<const Compiled> compiled_;
    mutable std::shared_mutex windows_mu_;
    const std::unique_ptr<Windows> windows_;
    mutable std::shared_mutex fired_mu_;
    const std::unique_ptr<Fired> fired_;
    mutable std::shared_mutex chains_mu_;
    std::deque<AttackChain> chains_;
};

}  // namespace hv::analyzer

namespace hv::json {

template <>
struct Record<hv::analyzer::PatternStep> {
    using T = hv::analyzer::PatternStep;
    static constexpr std::string_view name = "PatternStep";
    static constexpr auto fields = std::make_tuple(
        field("activity", &T::activity), field("target_pattern", &T::target_pattern), field("order", &T::order),
        field("min_count", &T::min_count), field("require_ancestry", &T::require_ancestry));
};

template <>
struct Record<hv::analyzer::AttackPattern> {
    using T = hv::analyzer::AttackPattern;
    static constexpr std::string_view name = "AttackPattern";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("name", &T::name), field("description", &T::description),
        field("severity", &T::severity), field("steps", &T::steps), field("window_secs", &T::window_secs),
        field("mitre_id", &T::mitre_id), field("excluded_processes", &T::excluded_processes));
};

}  // namespace hv::json
