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

using TokenChangeFn = TokenChange (AuthState::*)(std::string_view, const std::function<Result<>()>&);

// Reads and checks the token of a register or rotate request and makes the change on the
// blocking pool, its policy_change entry (`action`) appended first as token_audit says: the
// change's outcome, or the reply that refuses the request (a bad body or token, or an audit log
// that did not take the entry).
boost::asio::awaitable<Extracted<TokenChange>> change_token(const ApiState& state, Request& req, TokenChangeFn change,
                                                            std::string action) {
    auto body = co_await read_json<RegisterTokenRequest>(req);
    if (!body) co_return std::unexpected(std::move(body.error()));
    if (body->token.size() < kMinTokenBytes) co_return std::unexpected(op_response(400, false, kTokenTooShort));
    if (!is_presentable_token(body->token)) co_return std::unexpected(op_response(400, false, kTokenUnusableBytes));
    auto work = [&state, change, action = std::move(action), auth = state.auth, token = std::move(body->token)]() mutable {
        TokenOutcome out;
        out.change = (auth.*change)(token, token_audit(state, std::move(action), out.refused));
        return out;
    };
    TokenOutcome outcome = co_await offload(req.blocking_pool(), std::move(work));
    if (outcome.refused) co_return std::unexpected(std::move(*outcome.refused));
    co_return outcome.change;
}

}  // namespace

boost::asio::awaitable<Response> auth_status(const ApiState& state, Request&) {
    nlohmann::ordered_json j;
    j["active"] = state.auth.is_active();
    co_return json_response(200, j);
}

boost::asio::awaitable<Response> register_auth_token(const ApiState& state, Request& req) {
    auto r = co_await change_token(state, req, &AuthState::register_token, "auth_token_registered");
    if (!r) co_return std::move(r.error());
    if (*r == TokenChange::Conflict) co_return op_response(409, false, kTokenExists);
    if (*r != TokenChange::Done) co_return op_response(500, false, kTokenNotRegistered);
    co_return op_response(200, true, kTokenRegistered);
}

boost::asio::awaitable<Response> rotate_auth_token(const ApiState& state, Request& req) {
    auto r = co_await change_token(state, req, &AuthState::rotate_token, "auth_token_rotated");
    if (!r) co_return std::move(r.error());
    if (*r == TokenChange::Unchanged) co_return op_response(400, false, kTokenUnchanged);
    if (*r != TokenChange::Done) co_return op_response(500, false, kTokenNotRotated);
    co_return op_response(200, true, kTokenRotated);
}

}  // namespace hv::api
