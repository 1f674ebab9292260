#pragma once
// The JSON entries of two session route views: the escalation list and the language-model replay.
#include <vector>

#include "common/event.hpp"
#include "common/json.hpp"
#include "session/session.hpp"

namespace hv::session {

// One entry per unresolved escalation request of every live session, in the given session
// order (SessionStore::list: newest first), each session's requests in stored order:
// {"escalation_id","session_id","actor","agent_type","tool_name","reason","requested_at","privileged"}.
json::Value escalation_entries(const std::vector<Session>& sessions);
// The entries of one session (an empty array unless it is live with an unresolved request).
json::Value session_escalation_entries(const Session& s);
bool has_open_escalation(const Session& s);

// One entry per llm_request, llm_response and llm_tool_call event, oldest first, from events
// given newest first (SessionStore::get_events):
// {"id","kind","target","timestamp"[,"provider","model","response_text","tool_call"[,"usage"]]}.
json::Value llm_replay_entries(const std::vector<SecurityEvent>& events);
// Whether an event has a replay entry, and that entry.
bool is_llm_event(const SecurityEvent& ev);
json::Value llm_replay_entry(const SecurityEvent& ev);

}  // namespace hv::session
