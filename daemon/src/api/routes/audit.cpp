// Audit routes: the newest entries, the chain check and the export document.
#include "api/body.hpp"
#include "api/routes/handlers.hpp"
#include "api/routes/helpers.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "audit/audit.hpp"

namespace hv::api::routes {
namespace {

constexpr std::string_view kChainVerified = "Chain integrity verified.";
constexpr std::string_view kChainTampered = "CHAIN TAMPERED — see first_invalid_seq.";

}  // namespace

Reply list_audit(const ApiState& state, Request& req) {
    auto q = read_query<AuditQuery>(req);
    if (!q) co_return std::move(q.error());
    auto work = [&state, limit = q->limit.value_or(kDefaultAuditLimit)]() -> Response {
        std::string body = "[";
        if (state.audit) {
            const auto entries = state.audit->recent_entries(limit);
            for (size_t i = 0; i < entries.size(); ++i) {
                if (i) body += ',';
                body += entries[i].to_json();
            }
        }
        body += ']';
        return raw_json(200, std::move(body));
    };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

Reply verify_audit(const ApiState& state, Request& req) {
    auto work = [&state]() -> Response {
        audit::ChainVerdict v;
        if (state.audit) v = state.audit->verify_chain();
        json::Value reply = json::Value::object();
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
    auto work = [&state, limit = q->limit.value_or(kDefaultAuditLimit)]() -> Response {
        if (!state.audit) return op_response(500, false, "audit log unavailable");
        Response r = raw_json(200, state.audit->export_document(limit));
        r.set(http::field::content_disposition, "attachment; filename=\"halvorin-audit.json\"");
        return r;
    };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

}  // namespace hv::api::routes
