#include "api/token_routes.hpp"

#include "api/auth.hpp"
#include "api/body.hpp"
#include "api/request_records.hpp"
#include "api/state.hpp"
#include "audit/audit.hpp"

namespace hv::api {
namespace {

constexpr std::size_t kMinTokenBytes = 32;

// Appends a policy_change entry; its outcome changes nothing for the route.
boost::asio::awaitable<void> audit_token_change(const ApiState& state, Request& req, std::string_view action) {
    if (!state.audit) co_return;
    auto work = [log = state.audit, action = std::string(action)] {
        json::Value payload;
        payload["action"] = action;
        (void)log->append(audit::AuditEntryType::PolicyChange, std::move(payload));
        return 0;
    };
    co_await offload(req.blocking_pool(), std::move(work));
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
    auto work = [auth = state.auth, token = std::move(body->token)]() mutable { return auth.register_token(token); };
    TokenChange r = co_await offload(req.blocking_pool(), std::move(work));
    if (r == TokenChange::Conflict) co_return op_response(409, false, kTokenExists);
    if (r != TokenChange::Done) co_return op_response(500, false, kTokenNotRegistered);
    co_await audit_token_change(state, req, "auth_token_registered");
    co_return op_response(200, true, kTokenRegistered);
}

boost::asio::awaitable<Response> rotate_auth_token(const ApiState& state, Request& req) {
    auto body = co_await read_json<RegisterTokenRequest>(req);
    if (!body) co_return std::move(body.error());
    if (body->token.size() < kMinTokenBytes) co_return op_response(400, false, kTokenTooShort);
    if (!is_presentable_token(body->token)) co_return op_response(400, false, kTokenUnusableBytes);
    auto work = [auth = state.auth, token = std::move(body->token)]() mutable { return auth.rotate_token(token); };
    TokenChange r = co_await offload(req.blocking_pool(), std::move(work));
    if (r == TokenChange::Unchanged) co_return op_response(400, false, kTokenUnchanged);
    if (r != TokenChange::Done) co_return op_response(500, false, kTokenNotRotated);
    co_await audit_token_change(state, req, "auth_token_rotated");
    co_return op_response(200, true, kTokenRotated);
}

}  // namespace hv::api
