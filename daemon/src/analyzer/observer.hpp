#pragma once
// The observer: every agent session is held to a policy copied from one of three built-in agent
// profiles, chosen by the session's agent type. An event whose rule warns, blocks, or allows only
// a scope the event falls outside becomes a BaselineViolation, recorded and returned. The observer
// stops nothing: "blocked" is the rule's verdict. Nothing is persisted.
//
// Locks: the policy map, then the violation list (evaluate holds both, in that order).
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analyzer/session_policy.hpp"
#include "common/event.hpp"
#include "common/time.hpp"

namespace hv::analyzer {

namespace observer {

inline constexpr size_t kMaxViolations = 500;

AgentProfile coding_profile(std::string agent_type);
AgentProfile research_profile(std::string agent_type);
AgentProfile default_profile(std::string agent_type);
// The profile for an agent type: lower-cased only to choose; the profile keeps the text as given.
AgentProfile default_profile_for(std::string_view agent_type);

// The observer's class of an event (file_open of a credential target is credential_access).
ActivityClass activity_of(const SecurityEvent& event);
// True when the lower-cased target contains one of the 22 credential markers.
bool is_credential_access(std::string_view target);
// The verdict of one rule on an event judged as `activity_class`; none when the rule lets it pass.
std::optional<BaselineViolation> evaluate_rule(const ActivityRule& rule, const SecurityEvent& event,
                                               std::string_view session_id, ActivityClass activity_class);
// One allow_scoped pattern against a target: "~" is the daemon's own HOME (read at each call),
// "**" makes the text before it a prefix, "*" splits the pattern into pieces found in order (the
// first anchored at the start, the end free); otherwise the texts must be equal.
bool scope_matches(std::string_view pattern, std::string_view target);

}  // namespace observer

class ObserverEngine {
public:
    using Clock = std::function<time::Timestamp()>;

    // `clock` stamps policies (the system clock when empty).
    explicit ObserverEngine(Clock clock = {});

    // coding, research, default.
    static std::vector<AgentProfile> list_profiles();

    // Builds the session's policy from the profile for `agent_type`, logs it and stores it,
    // replacing an earlier policy of the id.
    void assign_policy(const std::string& session_id, std::string_view agent_type,
                       std::vector<std::string> declared_scope);
    std::optional<SessionPolicy> get_policy(std::string_view session_id) const;
    // Replaces the first rule of the new rule's class; false (nothing changed) without a policy
    // or without a rule of that class.
    bool update_rule(std::string_view session_id, ActivityRule rule);
    // The session's violations stay.
    void remove_policy(std::string_view session_id);

    // The violation the event causes under the session's policy, after recording it; none
    // without a policy or when the rule lets the event pass.
    std::optional<BaselineViolation> evaluate(std::string_view session_id, const SecurityEvent& event);

    // One session's violations, oldest first.
    std::vector<BaselineViolation> session_violations(std::string_view session_id) const;
    // The newest violations, newest first, at most `limit`.
    std::vector<BaselineViolation> recent_violations(size_t limit) const;

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    Clock clock_;
    mutable std::shared_mutex policies_mu_;
    std::unordered_map<std::string, SessionPolicy, Hash, std::equal_to<>> policies_;
    mutable std::shared_mutex violations_mu_;
    std::deque<BaselineViolation> violations_;
};

}  // namespace hv::analyzer
