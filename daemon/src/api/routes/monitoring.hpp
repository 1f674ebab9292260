#pragma once
// The handlers of the monitoring read routes: events, threats, intent diffs and traces, the NHI
// and shadow-AI inventories, proxy and containment status, the analyzer results and the
// threat-intel indicators (the route table is in api/routes.cpp).
#include "api/routes/handlers.hpp"

namespace hv::api::routes {

// Events, threats, intent diffs and traces
Reply get_events(const ApiState& state, Request& req);
Reply get_threats(const ApiState& state, Request& req);
Reply get_intent_diffs(const ApiState& state, Request& req);
Reply get_traces(const ApiState& state, Request& req);
Reply get_trace_by_id(const ApiState& state, Request& req);

// Inventories
Reply get_nhi_inventory(const ApiState& state, Request& req);
Reply get_shadow_ai(const ApiState& state, Request& req);

// Proxy, containment and threat intel
Reply get_proxy_status(const ApiState& state, Request& req);
Reply get_containment_status(const ApiState& state, Request& req);
Reply get_threat_intel(const ApiState& state, Request& req);

// Analyzers
Reply list_baselines(const ApiState& state, Request& req);
Reply get_baseline(const ApiState& state, Request& req);
Reply list_attack_patterns(const ApiState& state, Request& req);
Reply get_attack_chains(const ApiState& state, Request& req);
Reply get_session_attack_chains(const ApiState& state, Request& req);
Reply get_correlated_threats(const ApiState& state, Request& req);
Reply get_observer_violations(const ApiState& state, Request& req);

}  // namespace hv::api::routes
