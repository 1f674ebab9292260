#include "api/token_routes.hpp"

#include "api/state.hpp"

namespace hv::api {

boost::asio::awaitable<Response> auth_status(const ApiState& state, Request&) {
    nlohmann::ordered_json j;
    j["active"] = state.auth.is_active();
    co_return json_response(200, j);
}

boost::asio::awaitable<Response> register_auth_token(const ApiState&, Request&) { co_return not_implemented(); }
boost::asio::awaitable<Response> rotate_auth_token(const ApiState&, Request&) { co_return not_implemented(); }

}  // namespace hv::api
