#pragma once
// The gateway set-up route's work: the agents' auto-configuration, then, when any agent was
// found, /etc/halvorin/gateway-env and /etc/profile.d/halvorin-gateway.sh. Nothing is audited.
//
// Blocking: call on the blocking pool.
#include <string>
#include <string_view>

namespace hv::api::routes {

inline constexpr std::string_view kGatewayProfileFile = "/etc/profile.d/halvorin-gateway.sh";

// The two files' fixed texts.
std::string gateway_env_text();
std::string gateway_profile_text();

// Runs the set-up and answers the reply body {"results", "found", "configured", "gateway_url"}.
std::string run_gateway_setup();

}  // namespace hv::api::routes
