#include "api/token_routes.hpp"

#include "api/auth.hpp"
#include "api/body.hpp"
#include "api/request_records.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "audit/audit.hpp"
#include "common/log.hpp"

namespace hv::api {
namespace {

constexpr std::size_t kMinTokenBytes = 32;

// What a token change answers: its outcome, or the refusal of an audit log that did not take its
// entry.
struct TokenOutcome {
    TokenChange change = TokenChange::PersistFailed;
    std::optional<Response> refused;
};

// The policy_change entry of a token change, appended once the change is sure to be tried and
// before it takes effect (see AuthState::register_token); a failed append refuses the change.
std::function<Result<>()> token_audit(const ApiState& state, std::string action, std::optional<Response>& refused) {
    return [log = state.audit, action = std::move(action), &refused]() -> Result<> {
        if (!log) return {};
        json::Value payload;
        payload["action"] = action;
        auto r = log->append(audit::AuditEntryType::PolicyChange, std::move(payload));
        if (r) return {};
        log::error("Audit append failed", {{"err", r.error()}});
        refused = routes::audit_unavailable(r.error());
        return fail(std::move(r.error()));
    };
}

}  // namespace

boost::asio::awaitable<Response> auth_status(const ApiState& state, Request&) {
    nlohmann::ordered_json j;
    j["active"] = state.auth.is_active();
    co_return json_response(200, j);
}

boost::asio::awaitable<Response> register_auth_token(const ApiState& state, Request& req) {
    auto body = co_await read_json<RegisterTokenRequest>(req);
    if (!body) co_return std::move(body.error());
    if (body->token.size() < kMinTokenBytes) co_return op_response(400, false, kTokenTooShort);
    if (!is_presentable_token(body->token)) co_return op_response(400, false, kTokenUnusableBytes);
    auto work = [&state, auth = state.auth, token = std::move(body->token)]() mutable {
        TokenOutcome out;
        out.change = auth.register_token(token, token_audit(state, "auth_token_registered", out.refused));
        return out;
    };
    TokenOutcome outcome = co_await offload(req.blocking_pool(), std::move(work));
    if (outcome.refused) co_return std::move(*outcome.refused);
    const TokenChange r = outcome.change;
    if (r == TokenChange::Conflict) co_return op_response(409, false, kTokenExists);
    if (r != TokenChange::Done) co_return op_response(500, false, kTokenNotRegistered);
    co_return op_response(200, true, kTokenRegistered);
}

boost::asio::awaitable<Response> rotate_auth_token(const ApiState& state, Request& req) {
    auto body = co_await read_json<RegisterTokenRequest>(req);
    if (!body) co_return std::move(body.error());
    if (body->token.size() < kMinTokenBytes) co_return op_response(400, false, kTokenTooShort);
    if (!is_presentable_token(body->token)) co_return op_response(400, false, kTokenUnusableBytes);
    auto work = [&state, auth = state.auth, token = std::move(body->token)]() mutable {
        TokenOutcome out;
        out.change = auth.rotate_token(token, token_audit(state, "auth_token_rotated", out.refused));
        return out;
    };
    TokenOutcome outcome = co_await offload(req.blocking_pool(), std::move(work));
    if (outcome.refused) co_return std::move(*outcome.refused);
    const TokenChange r = outcome.change;
    if (r == TokenChange::Unchanged) co_return op_response(400, false, kTokenUnchanged);
    if (r != TokenChange::Done) co_return op_response(500, false, kTokenNotRotated);
    co_return op_response(200, true, kTokenRotated);
}

}  // namespace hv::api
