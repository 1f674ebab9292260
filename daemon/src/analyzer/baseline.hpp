#pragma once
// Behaviour baselines: per agent name (the event's process), the directories it touches, the
// programs it starts and the destinations it contacts. Once the agent has been seen in five
// sessions its baseline is mature, and an event that leaves it in a watched way is scored; a
// score of 35 or more comes back as an AnomalyReport. Everything is learnt, also what was
// reported. Nothing is persisted.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/event.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace hv::analyzer {

enum class AnomalyKind : uint8_t {
    NewDirectory,
    NewNetworkDestination,
    NewChildProcess,
    VolumeSpike,
    WriteRatioAnomaly,
};

struct AnomalyFinding {
    AnomalyKind kind = AnomalyKind::NewDirectory;
    std::string description;
    uint8_t score = 0;
    std::string detail;
    bool operator==(const AnomalyFinding&) const = default;
};

struct AnomalyReport {
    std::string agent_name;
    std::string session_id;
    uint8_t total_score = 0;
    bool is_high = false;
    bool is_medium = false;
    std::vector<AnomalyFinding> findings;
    time::Timestamp generated_at{};
    bool operator==(const AnomalyReport&) const = default;
};

struct AgentProfileSummary {
    std::string agent_name;
    uint64_t session_count = 0;
    uint64_t known_dirs = 0;
    uint64_t known_destinations = 0;
    uint64_t known_children = 0;
    bool is_mature = false;
    time::Timestamp created_at{};
    time::Timestamp updated_at{};
    bool operator==(const AgentProfileSummary&) const = default;
};

namespace baseline {

inline constexpr uint64_t kMatureSessions = 5;
inline constexpr uint8_t kReportScore = 35;
// The session id of events that belong to no session; it does not count as a session.
inline constexpr std::string_view kUnknownSession = "unknown";

// The text before the last ':' ("10.0.0.5:443" gives "10.0.0.5"), or the whole text.
std::string normalize_dest(std::string_view dest);
// The last normal component of a path (a trailing '/' ignored), or the whole text when there is
// none (the root, a path ending in "..", the empty text); invalid UTF-8 replaced by U+FFFD.
std::string basename(std::string_view path);
// The path without its last component: none for the root and the empty path, "" for a single
// relative name.
std::optional<std::string> parent_dir(std::string_view path);

}  // namespace baseline

struct AgentBaseline {
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;

    std::string agent_name;
    Set known_dirs;
    Set known_destinations;
    Set known_children;
    Set sessions;  // ids of the sessions seen that have not ended, "unknown" left out
    uint64_t ended_sessions = 0;  // sessions seen that have ended since
    time::Timestamp created_at{};
    time::Timestamp updated_at{};

    uint64_t session_count() const { return sessions.size() + ended_sessions; }
    bool is_mature() const { return session_count() >= baseline::kMatureSessions; }
    void learn(const SecurityEvent& event, time::Timestamp now);
    AgentProfileSummary summary() const;
};

class BaselineEngine {
public:
    using Clock = std::function<time::Timestamp()>;
    explicit BaselineEngine(Clock clock = {});

    // Counts the session for the event's agent, scores the event when the baseline is mature,
    // learns it, and returns the report when the score reaches 35.
    std::optional<AnomalyReport> process(const SecurityEvent& event, std::string_view session_id);

    // The session has ended: each baseline that saw it still counts it but no longer keeps its id.
    void release_session(std::string_view session_id);

    // Every baseline, in the map's order.
    std::vector<AgentProfileSummary> profiles() const;
    // The baseline of exactly this name (case-sensitive).
    std::optional<AgentProfileSummary> get_profile(std::string_view agent_name) const;

private:
    Clock clock_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, AgentBaseline, AgentBaseline::Hash, std::equal_to<>> baselines_;
};

}  // namespace hv::analyzer

namespace hv::json {

template <>
struct Enum<hv::analyzer::AnomalyKind> {
    static constexpr std::array<std::string_view, 5> names = {
        "new_directory", "new_network_destination", "new_child_process", "volume_spike", "write_ratio_anomaly"};
};

template <>
struct Record<hv::analyzer::AnomalyFinding> {
    using T = hv::analyzer::AnomalyFinding;
    static constexpr std::string_view name = "AnomalyFinding";
    static constexpr auto fields = std::make_tuple(field("kind", &T::kind), field("description", &T::description),
                                                   field("score", &T::score), field("detail", &T::detail));
};

template <>
struct Record<hv::analyzer::AnomalyReport> {
    using T = hv::analyzer::AnomalyReport;
    static constexpr std::string_view name = "AnomalyReport";
    static constexpr auto fields = std::make_tuple(
        field("agent_name", &T::agent_name), field("session_id", &T::session_id), field("total_score", &T::total_score),
        field("is_high", &T::is_high), field("is_medium", &T::is_medium), field("findings", &T::findings),
        field("generated_at", &T::generated_at));
};

template <>
struct Record<hv::analyzer::AgentProfileSummary> {
    using T = hv::analyzer::AgentProfileSummary;
    static constexpr std::string_view name = "AgentProfileSummary";
    static constexpr auto fields = std::make_tuple(
        field("agent_name", &T::agent_name), field("session_count", &T::session_count),
        field("known_dirs", &T::known_dirs), field("known_destinations", &T::known_destinations),
        field("known_children", &T::known_children), field("is_mature", &T::is_mature),
        field("created_at", &T::created_at), field("updated_at", &T::updated_at));
};

}  // namespace hv::json
