#pragma once
// The handlers of the session, escalation, JIT, session event, hook, audit, agent-identity,
// compliance and update routes (the route table is in api/routes.cpp).
#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"

namespace hv::api {
struct ApiState;
}

namespace hv::api::routes {

using Reply = boost::asio::awaitable<Response>;

// Sessions
Reply list_sessions(const ApiState& state, Request& req);
Reply get_session(const ApiState& state, Request& req);
Reply create_session(const ApiState& state, Request& req);
Reply approve_session(const ApiState& state, Request& req);
Reply terminate_session(const ApiState& state, Request& req);

// Escalations
Reply list_escalations(const ApiState& state, Request& req);
Reply escalate_session(const ApiState& state, Request& req);
Reply resolve_escalation(const ApiState& state, Request& req);

// JIT grants
Reply provision_jit(const ApiState& state, Request& req);
Reply revoke_jit(const ApiState& state, Request& req);

// Session events
Reply post_session_event(const ApiState& state, Request& req);
Reply get_session_events(const ApiState& state, Request& req);
Reply get_llm_replay(const ApiState& state, Request& req);

// Agent hooks
Reply receive_hook_event(const ApiState& state, Request& req);

// Audit
Reply list_audit(const ApiState& state, Request& req);
Reply verify_audit(const ApiState& state, Request& req);
Reply export_audit(const ApiState& state, Request& req);

// Agent identities
Reply list_agent_identities(const ApiState& state, Request& req);
Reply get_agent_identity(const ApiState& state, Request& req);

// Compliance reports (documents: api/routes/compliance.hpp)
Reply compliance_soc2(const ApiState& state, Request& req);
Reply compliance_nist(const ApiState& state, Request& req);
Reply compliance_iso27001(const ApiState& state, Request& req);
Reply compliance_summary(const ApiState& state, Request& req);

// Skill access-control list, DLP switches and gateway set-up
Reply get_policy(const ApiState& state, Request& req);
Reply update_policy(const ApiState& state, Request& req);
Reply get_dlp_config(const ApiState& state, Request& req);
Reply gateway_setup(const ApiState& state, Request& req);

// Updates
Reply get_update_status(const ApiState& state, Request& req);
Reply trigger_update_check(const ApiState& state, Request& req);

}  // namespace hv::api::routes
