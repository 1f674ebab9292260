#pragma once
// The streamed replies of the routes whose reply grows with stored data: the session's events
// and language-model replay, the session and escalation lists, the audit list and export.
//
// Each is made on the blocking pool. Where the reply states a count before its entries, a first
// pass over the store notes which records it will send (their keys, not their contents), and
// the body then sends exactly those; a record removed in between cuts the reply short rather
// than contradicting the count. The bytes are those the in-memory renderings produced.
#include <cstdint>
#include <memory>
#include <string>

#include "api/http.hpp"
#include "common/error.hpp"

namespace hv::session {
class SessionStore;
}
namespace hv::audit {
class AuditLog;
}

namespace hv::api::routes {

// {"session_id","count","events"} of the session's events, newest first.
Result<StreamedReply> session_events_reply(std::shared_ptr<session::SessionStore> store, std::string id);
// {"session_id","count","events"} of the session's language-model events, oldest first.
Result<StreamedReply> llm_replay_reply(std::shared_ptr<session::SessionStore> store, std::string id);
// Every session, newest start first.
Result<StreamedReply> sessions_reply(std::shared_ptr<session::SessionStore> store);
// The unresolved escalation requests of the live sessions, newest session first.
Result<StreamedReply> escalations_reply(std::shared_ptr<session::SessionStore> store);
// The newest `limit` audit records (null log: an empty list).
StreamedReply audit_list_reply(std::shared_ptr<audit::AuditLog> log, uint64_t limit);
// The audit export document.
Result<StreamedReply> audit_export_reply(std::shared_ptr<audit::AuditLog> log, uint64_t limit);

}  // namespace hv::api::routes
