#pragma once
// How the desktop backend reaches the daemon: its HTTP management API on the loopback address
// and its unix socket. Every call is blocking and builds its own connection; nothing is shared.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace hv::app::daemon {

// The daemon's API base: "http://127.0.0.1:7700", the port moved by HALVORIN_DAEMON_API_PORT in
// tests. Not configurable otherwise; the host is always the loopback address.
std::string api_base();

// HV_API_TOKEN (trimmed, when not empty), else the first non-empty token file of
// $HOME/.config/halvorin/api-token, /var/lib/halvorin/api-token, /root/.config/halvorin/api-token.
std::optional<std::string> api_token();

// A path the token may be sent to: one leading "/", and no space, "#", "\" or control character.
bool valid_daemon_path(std::string_view path);

struct HttpReply {
    unsigned status = 0;
    std::string body;
};

// One request to the daemon's API. "POST", "PUT" and "DELETE" (any ASCII case) go as such,
// everything else as GET. Errors: "invalid daemon path: {path}" (nothing sent), the transport's
// own text, or an over-long reply.
std::expected<HttpReply, std::string> http_request(std::string_view method, std::string_view path,
                                                   const json::Value* body);

// http_request with the reply read as JSON: a 2xx reply's document (null when empty or not
// JSON), objects key-sorted at every depth; any other status fails with
// "daemon {method} {path} -> {code} {reason}" (the method as passed).
std::expected<json::Value, std::string> http_json(std::string_view method, std::string_view path,
                                                  const json::Value* body = nullptr);

// GET /api/v1/health/components without a token, 4 s; the document whatever the status.
std::expected<json::Value, std::string> daemon_health();

// /var/run/halvorin/daemon.sock when a test connection to it succeeds, else
// halvorin/daemon.sock under XDG_RUNTIME_DIR (or /tmp).
std::string socket_path();

// One request line over the socket and one reply line back (5 s per read unless given).
std::expected<json::Value, std::string> daemon_request(const json::Value& request,
                                                       std::chrono::milliseconds read_limit = std::chrono::seconds(5));

// Free-form JSON handed to the page: every object's members in ascending order of name.
json::Value sorted_keys(json::Value v);

}  // namespace hv::app::daemon
