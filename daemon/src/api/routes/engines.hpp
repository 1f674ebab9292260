#pragma once
// The one place where the session and identity routes reach the observer, the correlation
// engine and the DLP engine. Until those engines offer their operations, the observer holds no
// policy and no violation for any session, correlation finds no chain, and personal-data
// findings are taken as blocked (the DLP engine's own default).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/routes/identity.hpp"
#include "common/event.hpp"

namespace hv::api {
struct ApiState;
}

namespace hv::api::routes::engines {

// ObserverEngine::assign_policy with the lower-cased agent type text and the declared scope.
void assign_policy(const ApiState& state, const std::string& session_id, const std::string& agent_type_lower,
                   const std::vector<std::string>& declared_scope);
// ObserverEngine::remove_policy.
void remove_policy(const ApiState& state, const std::string& session_id);

struct PolicyFacts {
    std::string profile_label;
    size_t rules = 0;
};
// ObserverEngine::get_policy: the session's policy, none when the observer holds none.
std::optional<PolicyFacts> session_policy(const ApiState& state, std::string_view session_id);
// ObserverEngine::session_violations, as the risk score reads them.
std::vector<agent_identity::ViolationFacts> session_violations(const ApiState& state, std::string_view session_id);

struct ChainFacts {
    std::string pattern_name;
    std::string severity;  // "critical", "high", "medium", "low"
};
// CorrelationEngine::evaluate and correlation::most_severe_chain: the most severe chain this
// event completes within its session, if any.
std::optional<ChainFacts> correlate(const ApiState& state, std::string_view session_id, const SecurityEvent& event);

// The DLP engine's personal-data action is "block".
bool dlp_blocks_pii(const ApiState& state);

}  // namespace hv::api::routes::engines
