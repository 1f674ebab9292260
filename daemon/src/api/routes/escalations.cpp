// Escalation routes: list the open requests, raise one, resolve one.
#include <algorithm>

#include "api/body.hpp"
#include "api/request_records.hpp"
#include "api/routes/handlers.hpp"
#include "api/routes/jit.hpp"
#include "api/routes/streams.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "common/digest.hpp"
#include "session/store.hpp"
#include "session/views.hpp"

namespace hv::api::routes {
namespace {

constexpr std::string_view kNotActive = "Session not found or not active";
constexpr std::string_view kEscalationNotFound = "Escalation not found";
constexpr std::string_view kAlreadyResolved = "Already resolved";
constexpr std::string_view kApprovedResumed = "Approved — session resumed";
constexpr std::string_view kDeniedTerminated = "Denied — session terminated";
constexpr std::string_view kDefaultReviewer = "admin";
// An ended session resumes nothing and has nothing left to deny: the request stays as it was.
constexpr std::string_view kSessionEnded = "Session is not live (state: ";

}  // namespace

Reply list_escalations(const ApiState& state, Request& req) {
    auto work = [&state]() -> StreamedReply {
        auto r = escalations_reply(state.sessions);
        if (!r) return {store_failure("Failed to read sessions", r.error()), nullptr};
        return std::move(*r);
    };
    co_return req.reply_streamed(co_await offload(req.blocking_pool(), std::move(work)));
}

Reply escalate_session(const ApiState& state, Request& req) {
    auto id = path_param(req, "id");
    if (!id) co_return std::move(id.error());
    auto body = co_await read_json<EscalateRequest>(req);
    if (!body) co_return std::move(body.error());
    auto work = [&state, id = std::move(*id), r = std::move(*body)]() -> Response {
        auto s = state.sessions->get(id);
        if (!s || !s->live()) return op_response(400, false, kNotActive);
        const std::string escalation_id = digest::uuid_v4();
        json::Value payload = json::Value::object();
        payload["session_id"] = id;
        // The entry records the request as the session keeps it.
        payload["tool"] = std::string(session::escalation_text(r.tool_name));
        payload["reason"] = std::string(session::escalation_text(r.reason));
        payload["escalation_id"] = escalation_id;
        if (auto refused = audit_first(state, audit::AuditEntryType::EscalationRequested, std::move(payload)))
            return std::move(*refused);
        auto esc = state.sessions->escalate(id, r.tool_name, r.reason, escalation_id);
        if (!esc) return store_failure("Failed to update session", esc.error());
        if (!*esc) return op_response(400, false, kNotActive);
        json::Value reply = json::Value::object();
        reply["escalation_id"] = **esc;
        return json_response(201, reply);
    };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

Reply resolve_escalation(const ApiState& state, Request& req) {
    auto esc_id = path_param(req, "esc_id");
    if (!esc_id) co_return std::move(esc_id.error());
    auto body = co_await read_json<ResolveRequest>(req);
    if (!body) co_return std::move(body.error());
    auto work = [&state, esc_id = std::move(*esc_id), r = std::move(*body)]() -> Response {
        std::optional<std::string> holder;
        for (const auto& s : state.sessions->list()) {
            for (const auto& e : s.escalations)
                if (e.id == esc_id) holder = s.id;
            if (holder) break;
        }
        if (!holder) return op_response(404, false, kEscalationNotFound);
        std::optional<session::Session> before;
        std::optional<std::string_view> audit;
        // Read before a denial ends the session, which forgets them.
        session::PidStarts starts;
        {
            // Only one of two resolutions of the session at once passes the check and leaves an
            // entry; the check is made again under the session's lock.
            AuditedChangeLock one_at_a_time("session:" + *holder);
            before = state.sessions->get(*holder);
            starts = session::recorded_pid_starts(*holder);
            const bool open = before && std::any_of(before->escalations.begin(), before->escalations.end(),
                                                    [&](const session::EscalationRequest& e) {
                                                        return e.id == esc_id && !e.resolved();
                                                    });
            if (!open) return op_response(400, false, kAlreadyResolved);
            if (!before->live())
                return op_response(400, false,
                                   std::string(kSessionEnded) + std::string(session::state_name(before->state)) + ")");
            const std::string reviewer = r.reviewer.value_or(std::string(kDefaultReviewer));
            json::Value payload = json::Value::object();
            payload["escalation_id"] = esc_id;
            payload["session_id"] = *holder;
            payload["approved"] = r.approved;
            payload["reviewer"] = reviewer;
            if (r.approved) {
                if (auto refused = audit_first(state, audit::AuditEntryType::EscalationResolved, std::move(payload)))
                    return std::move(*refused);
                auto resolved = state.sessions->resolve_escalation(*holder, esc_id, true, reviewer);
                if (!resolved) return store_failure("Failed to update session", resolved.error());
                if (!*resolved) return op_response(400, false, kAlreadyResolved);
                return op_response(200, true, kApprovedResumed);
            }
            // A denial goes ahead without its entry, and with a session store that cannot be
            // written (it logs that itself): the grants in force are revoked all the same.
            audit = audit_protective(state, audit::AuditEntryType::EscalationResolved, std::move(payload), "deny",
                                     *holder);
            auto resolved = state.sessions->resolve_escalation(*holder, esc_id, false, reviewer);
            if (resolved && !*resolved) return op_response(400, false, kAlreadyResolved);
            (void)state.sessions->decommission_jit(*holder);
        }
        revoke_grants_in_force(*before, default_runner(), &starts);
        return protective_response(200, true, kDeniedTerminated, audit);
    };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

}  // namespace hv::api::routes
