#pragma once
// The handlers of the in-memory policy routes: the policy bundle, the network switches, the
// intent rules, the DLP switches and redaction test, and the observer's session policies and
// profiles (the route table is in api/routes.cpp).
//
// Every change is made under the engine's own lock, which is released before the change's one
// audit entry is appended; no lock is held across a suspension.
#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"

namespace hv::api {
struct ApiState;
}

namespace hv::api::routes {

// GET /api/v1/policy/bundle: the ACL and the network modes as one saved document.
boost::asio::awaitable<Response> export_policy_bundle(const ApiState& state, Request& req);

// GET and POST /api/v1/network
boost::asio::awaitable<Response> get_network_policy(const ApiState& state, Request& req);
boost::asio::awaitable<Response> set_network_policy(const ApiState& state, Request& req);

// GET and POST /api/v1/intent-policy, POST /api/v1/intent-policy/classify
boost::asio::awaitable<Response> get_intent_policy(const ApiState& state, Request& req);
boost::asio::awaitable<Response> update_intent_policy(const ApiState& state, Request& req);
boost::asio::awaitable<Response> classify_intent_request(const ApiState& state, Request& req);

// POST /api/v1/dlp/config and /api/v1/dlp/redact (in memory; no audit entry)
boost::asio::awaitable<Response> update_dlp_config(const ApiState& state, Request& req);
boost::asio::awaitable<Response> test_dlp_redact(const ApiState& state, Request& req);

// GET and POST /api/v1/sessions/:id/policy, GET /api/v1/observer/profiles
boost::asio::awaitable<Response> get_session_policy(const ApiState& state, Request& req);
boost::asio::awaitable<Response> update_session_policy(const ApiState& state, Request& req);
boost::asio::awaitable<Response> list_observer_profiles(const ApiState& state, Request& req);

}  // namespace hv::api::routes
