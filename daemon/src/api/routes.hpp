#pragma once
// The route table of the HTTP management API and the router built from it.
//
// Adding a route handler: write `boost::asio::awaitable<Response> my_handler(const ApiState&,
// Request&)` and put `&my_handler` in place of `nullptr` on its line in routes.cpp. Every route
// of the API is listed there once; a line without a handler answers 501 {"error": ...}.
#include <memory>
#include <span>

#include "api/router.hpp"

namespace hv::api {

struct ApiState;

// Every route: 89 method-and-path pairs.
std::span<const RouteDef> route_table();

// The router with the state applied, the two layers installed and, when the static front-end
// directory exists, the static front end as fallback. `state->auth` must be filled already:
// the token check takes its own copy of it here.
Router make_router(std::shared_ptr<const ApiState> state);

}  // namespace hv::api
