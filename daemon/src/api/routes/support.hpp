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

// What a name that a client posts (a process, a target, a session id, an agent type, a tool or
// model name) keeps of itself when it is stored, and what a posted text (a prompt, a reply)
// keeps: a longer one is cut at a character boundary and ends in "…". So a page of stored events
// stays within what the clients read in one reply (64 MiB, for pages of 100 events), whatever
// was posted.
inline constexpr size_t kMaxPostedNameBytes = 4096;
inline constexpr size_t kMaxPostedTextBytes = 64 * 1024;

// A JSON reply whose body is already serialised.
Response raw_json(unsigned status, std::string body);
// 500 {"ok": false, "message": "<what>: <error>"} for a store write that failed.
Response store_failure(std::string_view what, const Error& err);

// The audit entry of a state change, appended before the change is made: none when it is
// stored (or the daemon keeps no audit log), else the reply that refuses the change, 503
// {"error":"Audit log unavailable: <reason>"} (the failure is logged at ERROR "Audit append
// failed" with `err`).
std::optional<Response> audit_first(const ApiState& state, audit::AuditEntryType type, json::Value payload);
// The 503 reply of audit_first for an append that failed with `err`.
Response audit_unavailable(const Error& err);

// What a reply says of the audit entry of a protective action: nothing when it is stored.
inline constexpr std::string_view kAuditPending = "pending";  // held until the store takes it
inline constexpr std::string_view kAuditDropped = "dropped";  // the hold was full: not recorded
inline constexpr std::string_view kProtectiveUnaudited =
    "Audit append failed — protective action taken without its audit entry";

// The audit entry of a change that narrows what an agent may do (ending a session, denying an
// escalation, revoking a grant). Such a change goes ahead when the entry cannot be stored: the
// failure is logged at ERROR (kProtectiveUnaudited, with `action` and `session`), the log holds
// the entry and stores it, with its time, once it can (AuditLog::append_or_hold), and the
// answer is what the reply adds as its "audit" member (none when the entry is stored). A
// change that widens what an agent may do uses audit_first and is refused instead.
std::optional<std::string_view> audit_protective(const ApiState& state, audit::AuditEntryType type,
                                                 json::Value payload, std::string_view action,
                                                 std::string_view session);
// An OpResponse {"ok", "message"} with the "audit" member audit_protective answered, if any.
Response protective_response(unsigned status, bool ok, std::string_view message,
                             std::optional<std::string_view> audit);

// Held by an audited change of one session (or one secret) whose check only one of two requests
// can pass (approving, ending, resolving, a rotation step), from the check to the change, so
// that two such requests at once do not both pass it and both leave an entry. Changes of
// different keys never wait for each other: each key has its own mutex while it is held.
class AuditedChangeLock {
public:
    explicit AuditedChangeLock(std::string key);
    ~AuditedChangeLock();
    AuditedChangeLock(const AuditedChangeLock&) = delete;
    AuditedChangeLock& operator=(const AuditedChangeLock&) = delete;

    // Keys with a holder or a waiter now (the lock keeps nothing for the others).
    static size_t keys_in_use();

    struct Slot;

private:
    std::string key_;
    Slot* slot_;
};

// Keeps the live sessions (PENDING, ACTIVE, WAITING_APPROVAL) in place, order kept.
void collect_live_sessions(std::vector<session::Session>& sessions);

}  // namespace hv::api::routes
