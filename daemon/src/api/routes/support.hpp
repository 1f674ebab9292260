#pragma once
// What the session, escalation, JIT, event, audit and identity routes share: replies, audit
// appends, the live-session filter and the start times of registered session processes.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"
#include "audit/audit.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "session/session.hpp"

namespace hv::session {
class SessionStore;
}

namespace hv::api {
struct ApiState;
}

namespace hv::api::routes {

// The 404 text of the session and session-event routes.
inline constexpr std::string_view kSessionNotFound = "session not found";

// A JSON reply whose body is already serialised.
Response raw_json(unsigned status, std::string body);
// 500 {"ok": false, "message": "<what>: <error>"} for a store write that failed.
Response store_failure(std::string_view what, const Error& err);

// Appends one audit entry; a failure is logged at ERROR "Audit append failed" with `err`.
void append_audit(const ApiState& state, audit::AuditEntryType type, json::Value payload);

// The audit entry of a state change, appended before the change is made: none when it is
// stored (or the daemon keeps no audit log), else the reply that refuses the change, 503
// {"error":"Audit log unavailable: <reason>"} (the failure is logged as by append_audit).
std::optional<Response> audit_first(const ApiState& state, audit::AuditEntryType type, json::Value payload);
// The 503 reply of audit_first for an append that failed with `err`.
Response audit_unavailable(const Error& err);
// Held by an audited change whose check only one of two requests can pass (approving, ending,
// resolving, a rotation step) from the check to the change, so that two such requests at once
// do not both pass it and both leave an entry.
std::mutex& audited_change_mutex();

// Keeps the live sessions (PENDING, ACTIVE, WAITING_APPROVAL) in place, order kept.
void collect_live_sessions(std::vector<session::Session>& sessions);

// Start times of the processes registered with sessions, taken when each pid was registered:
// together with the pid a start time names one process, so a pid that another program took
// over later is told apart from the session's own. Kept in memory for the daemon's life.
// Registers the pid with the session and records the process's start time.
Result<void> register_session_pid(session::SessionStore& store, std::string_view session_id, uint32_t pid);
void record_pid_start(std::string_view session_id, uint32_t pid, uint64_t start_time);
std::optional<uint64_t> recorded_pid_start(std::string_view session_id, uint32_t pid);

}  // namespace hv::api::routes
