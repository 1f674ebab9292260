#pragma once
// What the session, escalation, JIT, event, audit and identity routes share: replies, audit
// appends and the live-session filter.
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

}  // namespace hv::api::routes
