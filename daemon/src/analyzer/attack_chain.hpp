#pragma once
// An attack chain: the steps of one built-in attack pattern matched, in order, by events of one
// session. Made by the correlation engine; read by the routes, the provenance graph and the judge.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/activity.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace hv::analyzer {

namespace correlation {

enum class Severity : uint8_t { Critical, High, Medium, Low };

// critical 4, high 3, medium 2, low 1.
constexpr int rank(Severity s) { return 4 - static_cast<int>(s); }
// "critical", "high", "medium", "low".
std::string_view severity_name(Severity s);

}  // namespace correlation

struct MatchedEvent {
    std::string event_id;
    uint8_t step_order = 0;
    ActivityClass activity = ActivityClass::FileRead;
    std::string target;
    std::string process;
    uint32_t pid = 0;
    time::Timestamp timestamp{};
    bool operator==(const MatchedEvent&) const = default;
};

struct AttackChain {
    std::string id;  // "chain-<pattern id>-<nanoseconds of the completing event>"
    std::string pattern_id;
    std::string pattern_name;
    std::string description;
    std::string session_id;
    correlation::Severity severity = correlation::Severity::Low;
    std::vector<MatchedEvent> matched_events;  // one per step, in step order
    time::Timestamp detected_at{};             // the completing event's time
    std::optional<std::string> mitre_id;
    bool operator==(const AttackChain&) const = default;
};

}  // namespace hv::analyzer

namespace hv::json {

template <>
struct Enum<hv::analyzer::correlation::Severity> {
    static constexpr std::array<std::string_view, 4> names = {"critical", "high", "medium", "low"};
};

template <>
struct Record<hv::analyzer::MatchedEvent> {
    using T = hv::analyzer::MatchedEvent;
    static constexpr std::string_view name = "MatchedEvent";
    static constexpr auto fields = std::make_tuple(
        field("event_id", &T::event_id), field("step_order", &T::step_order), field("activity", &T::activity),
        field("target", &T::target), field("process", &T::process), field("pid", &T::pid),
        field("timestamp", &T::timestamp));
};

template <>
struct Record<hv::analyzer::AttackChain> {
    using T = hv::analyzer::AttackChain;
    static constexpr std::string_view name = "AttackChain";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("pattern_id", &T::pattern_id), field("pattern_name", &T::pattern_name),
        field("description", &T::description), field("session_id", &T::session_id), field("severity", &T::severity),
        field("matched_events", &T::matched_events), field("detected_at", &T::detected_at),
        field("mitre_id", &T::mitre_id));
};

}  // namespace hv::json

namespace hv::analyzer::correlation {
inline std::string_view severity_name(Severity s) { return json::name_of(s); }
}  // namespace hv::analyzer::correlation
