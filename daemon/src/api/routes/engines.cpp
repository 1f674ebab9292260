#include "api/routes/engines.hpp"

#include "api/state.hpp"

namespace hv::api::routes::engines {

void assign_policy(const ApiState&, const std::string&, const std::string&, const std::vector<std::string>&) {}

void remove_policy(const ApiState&, const std::string&) {}

std::optional<PolicyFacts> session_policy(const ApiState&, std::string_view) { return std::nullopt; }

std::vector<agent_identity::ViolationFacts> session_violations(const ApiState&, std::string_view) { return {}; }

std::optional<ChainFacts> correlate(const ApiState&, std::string_view, const SecurityEvent&) { return std::nullopt; }

bool dlp_blocks_pii(const ApiState&) { return true; }

}  // namespace hv::api::routes::engines
