#pragma once
// The router: exact path matching over a tree of path segments ("/api/v1/sessions/:id"; a
// segment beginning with ":" matches any one non-empty segment), then per method.
//
// Layers, outermost first: the cross-origin layer (answers every OPTIONS request itself), the
// token check (around every route and the not-found answer), the route. The static front end,
// when there is one, answers every request no route claims, outside both layers.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/auth.hpp"
#include "api/http.hpp"

namespace hv::api {

struct ApiState;
class StaticFiles;

// One line of the route table. A null handler answers 501 until its route lands.
struct RouteDef {
    http::verb method;
    std::string_view path;
    Handler handler;
};

// Cross-origin rules.
inline constexpr std::string_view kAllowedOrigins[] = {"http://localhost:1420", "http://127.0.0.1:1420"};
inline constexpr std::string_view kCorsAllowMethods = "GET,POST,DELETE,OPTIONS";
inline constexpr std::string_view kCorsAllowHeaders = "*";
inline constexpr std::string_view kCorsVary = "origin, access-control-request-method, access-control-request-headers";

class Router {
public:
    // `auth` is the token check's own copy of the store; `ui` the static front end or null.
    Router(std::shared_ptr<const ApiState> state, std::span<const RouteDef> routes, AuthState auth,
           std::shared_ptr<const StaticFiles> ui);
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    boost::asio::awaitable<Response> handle(Request& req) const;

    // Matching alone (tests): true when a route path matches; fills the parameters.
    struct Node;
    struct Match {
        const Node* node = nullptr;
        PathParam params[Request::kMaxParams];
        std::size_t nparams = 0;
    };
    bool match(std::string_view path, Match& m) const;
    // The `Allow` value of a matched path ("GET,HEAD,POST").
    static const std::string& allow_of(const Match& m);
    bool serves_static() const { return ui_ != nullptr; }
    const ApiState& state() const { return *state_; }

private:
    boost::asio::awaitable<Response> inner(Request& req, const Match* m) const;

    std::shared_ptr<const ApiState> state_;
    AuthState auth_;
    std::shared_ptr<const StaticFiles> ui_;
    std::unique_ptr<Node> root_;
};

}  // namespace hv::api
