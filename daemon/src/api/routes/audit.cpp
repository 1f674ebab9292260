// Audit routes: the newest entries, the chain check and the export document.
#include "api/body.hpp"
#include "api/routes/handlers.hpp"
#include "api/routes/helpers.hpp"
#include "api/routes/streams.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "audit/audit.hpp"

namespace hv::api::routes {
namespace {

constexpr std::string_view kChainVerified = "Chain integrity verified.";
constexpr std::string_view kChainTampered = "CHAIN TAMPERED — see first_invalid_seq.";
constexpr std::string_view kOnFallback = "Audit log on temporary fallback — the persistent log could not be opened: ";

}  // namespace

Reply list_audit(const ApiState& state, Request& req) {
    auto q = read_query<AuditQuery>(req);
    if (!q) co_return std::move(q.error());
    auto work = [&state, limit = q->limit.value_or(kDefaultAuditLimit)]() -> StreamedReply {
        return audit_list_reply(state.audit, limit);
    };
    co_return req.reply_streamed(co_await offload(req.blocking_pool(), std::move(work)));
}

Reply verify_audit(const ApiState& state, Request& req) {
    auto work = [&state]() -> Response {
        json::Value reply = json::Value::object();
        // A temporary log verifies, but it is not the record: the operator is told so.
        if (state.audit && state.audit->fallback_cause()) {
            reply["valid"] = false;
            reply["first_invalid"] = nullptr;
            reply["message"] = std::string(kOnFallback) + *state.audit->fallback_cause();
            return json_response(200, reply);
        }
        audit::ChainVerdict v;
        if (state.audit) v = state.audit->verify_chain();
        reply["valid"] = v.valid;
        reply["first_invalid"] = v.first_invalid_seq ? json::Value(*v.first_invalid_seq) : json::Value(nullptr);
        reply["message"] = v.valid ? kChainVerified : kChainTampered;
        return json_response(200, reply);
    };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

Reply export_audit(const ApiState& state, Request& req) {
    auto q = read_query<AuditQuery>(req);
    if (!q) co_return std::move(q.error());
    auto work = [&state, limit = q->limit.value_or(kDefaultAuditLimit)]() -> StreamedReply {
        if (!state.audit) return {op_response(500, false, "audit log unavailable"), nullptr};
        auto r = audit_export_reply(state.audit, limit);
        if (!r) return {store_failure("Failed to read the audit log", r.error()), nullptr};
        return std::move(*r);
    };
    co_return req.reply_streamed(co_await offload(req.blocking_pool(), std::move(work)));
}

}  // namespace hv::api::routes
