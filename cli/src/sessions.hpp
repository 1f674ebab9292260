#pragma once
// The session and escalation commands: list, create, show, terminate and approve sessions, and
// list and resolve the escalations that sessions wait on. Replies are read leniently; the layouts
// are pure functions of the reply.
#include <string>
#include <string_view>

#include "client.hpp"
#include "common/error.hpp"
#include "view.hpp"

namespace hv::cli {

// The colour of a session state, by its exact text.
std::string_view session_state_colour(std::string_view state);
// Whether a session passes `sessions list --filter`: "live", "ended", or any other word for all.
bool session_passes(std::string_view filter, const Json& session);
// The `sessions list` table of the sessions that pass the filter.
std::string render_sessions(const Json& sessions, std::string_view filter);
std::string render_escalations(const Json& escalations);
// The line after an escalation is resolved.
std::string render_resolution(const Json& reply, bool approved);

Result<void> cmd_sessions_list(const std::string& api, const std::string& filter, Printer& out);
Result<void> cmd_sessions_create(const std::string& api, const std::string& actor, const std::string& agent_type,
                                 Printer& out);
Result<void> cmd_sessions_get(const std::string& api, const std::string& id, Printer& out);
Result<void> cmd_sessions_terminate(const std::string& api, const std::string& id, Printer& out);
Result<void> cmd_sessions_approve(const std::string& api, const std::string& id, Printer& out);
Result<void> cmd_escalations_list(const std::string& api, Printer& out);
Result<void> cmd_escalations_resolve(const std::string& api, const std::string& id, bool approved,
                                     const std::string& reviewer, Printer& out);

}  // namespace hv::cli
