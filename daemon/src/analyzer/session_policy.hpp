#pragma once
// A session's observer policy and what it records: the records that the observer, its routes,
// the agent-identity routes and the judge's prompt share.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "analyzer/activity.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace hv::analyzer {

// What a rule does with an event of its class. JSON: "allow", "warn", "block", or
// {"allow_scoped": {"patterns": [...]}}.
struct BaselineAction {
    enum class Kind : uint8_t { Allow, AllowScoped, Warn, Block };
    Kind kind = Kind::Allow;
    std::vector<std::string> patterns;  // AllowScoped only

    static BaselineAction allow() { return {Kind::Allow, {}}; }
    static BaselineAction warn() { return {Kind::Warn, {}}; }
    static BaselineAction block() { return {Kind::Block, {}}; }
    static BaselineAction allow_scoped(std::vector<std::string> patterns) {
        return {Kind::AllowScoped, std::move(patterns)};
    }
    bool operator==(const BaselineAction&) const = default;
};

struct ActivityRule {
    ActivityClass activity_class = ActivityClass::FileRead;  // "class" in JSON
    BaselineAction action;
    std::string description;
    bool operator==(const ActivityRule&) const = default;
};

struct AgentProfile {
    std::string agent_type;
    std::string label;
    std::string description;
    std::vector<ActivityRule> rules;
    bool operator==(const AgentProfile&) const = default;
};

struct SessionPolicy {
    std::string session_id;
    std::string agent_type;
    std::string profile_label;
    std::string profile_description;
    std::vector<ActivityRule> rules;
    std::vector<std::string> declared_scope;  // stored and shown; no rule reads it
    time::Timestamp created_at{};
    time::Timestamp updated_at{};

    // Copies of the profile's agent type, label, description and rules; both times `now`.
    static SessionPolicy from_profile(std::string session_id, const AgentProfile& profile,
                                      std::vector<std::string> declared_scope, time::Timestamp now);
    // The first rule of a class, or nullptr.
    const ActivityRule* rule_for(ActivityClass c) const;
    bool operator==(const SessionPolicy&) const = default;
};

inline constexpr std::string_view kActionWarned = "warned";
inline constexpr std::string_view kActionBlocked = "blocked";

struct BaselineViolation {
    std::string session_id;
    std::string event_id;
    ActivityClass activity_class = ActivityClass::FileRead;
    std::string action_taken;  // "warned" or "blocked"
    std::string rule_description;
    std::string process;
    std::string target;
    uint32_t pid = 0;
    time::Timestamp timestamp{};  // the event's time
    bool operator==(const BaselineViolation&) const = default;
};

}  // namespace hv::analyzer

namespace hv::json {

template <>
struct Codec<hv::analyzer::BaselineAction> {
    static void write(Writer& w, const hv::analyzer::BaselineAction& a);
    static bool read(Reader& r, hv::analyzer::BaselineAction& a);
};

template <>
struct Record<hv::analyzer::ActivityRule> {
    using T = hv::analyzer::ActivityRule;
    static constexpr std::string_view name = "ActivityRule";
    static constexpr auto fields = std::make_tuple(field("class", &T::activity_class), field("action", &T::action),
                                                   field("description", &T::description));
};

template <>
struct Record<hv::analyzer::AgentProfile> {
    using T = hv::analyzer::AgentProfile;
    static constexpr std::string_view name = "AgentProfile";
    static constexpr auto fields = std::make_tuple(field("agent_type", &T::agent_type), field("label", &T::label),
                                                   field("description", &T::description), field("rules", &T::rules));
};

template <>
struct Record<hv::analyzer::SessionPolicy> {
    using T = hv::analyzer::SessionPolicy;
    static constexpr std::string_view name = "SessionPolicy";
    static constexpr auto fields = std::make_tuple(
        field("session_id", &T::session_id), field("agent_type", &T::agent_type),
        field("profile_label", &T::profile_label), field("profile_description", &T::profile_description),
        field("rules", &T::rules), field("declared_scope", &T::declared_scope), field("created_at", &T::created_at),
        field("updated_at", &T::updated_at));
};

template <>
struct Record<hv::analyzer::BaselineViolation> {
    using T = hv::analyzer::BaselineViolation;
    static constexpr std::string_view name = "BaselineViolation";
    static constexpr auto fields = std::make_tuple(
        field("session_id", &T::session_id), field("event_id", &T::event_id),
        field("activity_class", &T::activity_class), field("action_taken", &T::action_taken),
        field("rule_description", &T::rule_description), field("process", &T::process), field("target", &T::target),
        field("pid", &T::pid), field("timestamp", &T::timestamp));
};

}  // namespace hv::json
