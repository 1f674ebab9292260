#pragma once
// The token routes: register the first full token, rotate it, tell whether one exists.
#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"

namespace hv::api {

struct ApiState;

// POST /api/v1/auth/register (public path), body RegisterTokenRequest.
boost::asio::awaitable<Response> register_auth_token(const ApiState& state, Request& req);
// POST /api/v1/auth/rotate (full token), body RegisterTokenRequest.
boost::asio::awaitable<Response> rotate_auth_token(const ApiState& state, Request& req);
// GET /api/v1/auth/status: {"active": bool}.
boost::asio::awaitable<Response> auth_status(const ApiState& state, Request& req);

inline constexpr std::string_view kTokenTooShort = "Token must be at least 32 characters";
// The token check could never match such a token in an Authorization header.
inline constexpr std::string_view kTokenUnusableBytes =
    "Token must contain only printable ASCII characters, spaces and tabs, and must not end with a space or tab";
inline constexpr std::string_view kTokenExists =
    "A bearer token has already been registered — use the rotate endpoint instead";
inline constexpr std::string_view kTokenRegistered =
    "Bearer token registered — all API requests now require Authorization header";
inline constexpr std::string_view kTokenUnchanged = "New token must differ from current token";
inline constexpr std::string_view kTokenRotated = "Bearer token rotated";
inline constexpr std::string_view kTokenNotRegistered = "Failed to persist bearer token — not registered";
inline constexpr std::string_view kTokenNotRotated = "Failed to persist bearer token — not rotated";

}  // namespace hv::api
