#pragma once
// What the session, escalation, JIT, event, audit and identity routes share: replies, audit
// appends and the live-session filter.
#include <cstdint>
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

// Keeps the live sessions (PENDING, ACTIVE, WAITING_APPROVAL) in place, order kept.
void collect_live_sessions(std::vector<session::Session>& sessions);

}  // namespace hv::api::routes
