#pragma once
// The HTTP management API server: plain HTTP/1.1 over TCP, one coroutine per connection
// (its requests one after another) on the daemon's io_context; blocking work goes to a pool.
//
// Starting it from the daemon (the API task):
//
//     auto state = std::make_shared<hv::api::ApiState>();   // every member but `auth`
//     state->timeline = ...; state->sessions = ...; state->audit = ...;
//     boost::asio::co_spawn(io, hv::api::api_server_task(state, config.http_api.bind),
//                           boost::asio::detached);
//
// The task makes or loads the API tokens, builds the router, binds and serves until the
// process ends; when binding or serving fails it logs ERROR "HTTP API server error" and ends,
// and the daemon runs on without an HTTP API.
//
// Tests and benchmarks use `serve`, which does the same synchronously up to the bind and
// returns the bound endpoint (bind "127.0.0.1:0" for an ephemeral port).
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/error.hpp"

namespace hv::listener {
class Slots;
}

namespace hv::api {

struct ApiState;
class Router;

struct ServeOptions {
    // Blocking work (token files, static files, store scans); null: the server makes a pool of 2.
    std::shared_ptr<boost::asio::thread_pool> blocking;
    // Connections open at once; no uid but root and the daemon's own holds more than half. A
    // newcomer beyond either bound takes the slot of the oldest connection that has not sent a
    // whole request head yet or is idle between requests, and is closed at once when there is
    // none (logged at most once a minute).
    std::size_t max_connections = 1024;
    // The slot keeper to use; null: the server makes its own of max_connections slots.
    std::shared_ptr<listener::Slots> slots;
    // A request's header must arrive within this time.
    std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
    // A keep-alive connection with no request in flight is closed after this time.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
    // Reading a body and writing a response each get this long.
    std::chrono::milliseconds io_timeout = std::chrono::seconds(60);
};

// The whole start sequence as the daemon's API task; never returns while serving.
boost::asio::awaitable<void> api_server_task(std::shared_ptr<ApiState> state, std::string bind,
                                             ServeOptions options = {});

namespace server {
// Token bootstrap (fills `state->auth`), router, bind, log, serve. Returns only with an error.
boost::asio::awaitable<Result<>> start(std::shared_ptr<ApiState> state, std::string bind,
                                       ServeOptions options = {});
}  // namespace server

// Token bootstrap, router and bind, synchronously; serving continues on `io`. Blocking: call it
// before `io` runs or from a thread that may block.
Result<boost::asio::ip::tcp::endpoint> serve(boost::asio::io_context& io, std::shared_ptr<ApiState> state,
                                             std::string_view bind, ServeOptions options = {});

// Serves an already-built router on `bind` (the bench server and tests with their own router).
Result<boost::asio::ip::tcp::endpoint> serve_router(boost::asio::io_context& io, std::shared_ptr<const Router> router,
                                                    std::string_view bind, ServeOptions options = {});

// "host:port" or "[v6]:port" to a list of endpoints (host names resolved). Blocking.
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_bind(std::string_view bind);

}  // namespace hv::api
