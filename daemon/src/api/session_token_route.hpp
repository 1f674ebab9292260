#pragma once
// GET /api/v1/sessions/:id/jwt: a signed session token for a stored session.
#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"

namespace hv::api {
struct ApiState;
boost::asio::awaitable<Response> session_token(const ApiState& state, Request& req);
}  // namespace hv::api
