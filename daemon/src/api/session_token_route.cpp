#include "api/session_token_route.hpp"

#include "api/body.hpp"
#include "api/state.hpp"
#include "audit/audit.hpp"
#include "common/log.hpp"
#include "identity/jwt.hpp"
#include "session/store.hpp"

namespace hv::api {

boost::asio::awaitable<Response> session_token(const ApiState& state, Request& req) {
    auto id = path_param(req, "id");
    if (!id) co_return std::move(id.error());
    if (!state.jwt) co_return json_response(500, nlohmann::ordered_json{{"error", "JWT issuer unavailable"}});
    auto work = [&state, id = *id] {
        std::optional<identity::JwtSession> found;
        if (state.sessions) {
            if (auto s = state.sessions->get(id)) {
                found = identity::JwtSession{s->actor, s->agent_type.display(), s->declared_scope, s->ttl_secs};
            }
        }
        identity::AuditAppend audit = [log = state.audit](std::string_view type,
                                                          const nlohmann::ordered_json& payload) -> Result<void> {
            if (!log) return {};
            auto t = audit::entry_type_from_name(type);
            if (!t) return {};
            auto r = log->append(*t, payload);
            if (r) return {};
            log::error("Audit append failed", {{"err", r.error()}});
            return fail(std::move(r.error()));
        };
        return identity::get_session_jwt(id, found, *state.jwt, audit);
    };
    identity::JsonReply reply = co_await offload(req.blocking_pool(), std::move(work));
    co_return json_response(reply.status, reply.body);
}

}  // namespace hv::api
