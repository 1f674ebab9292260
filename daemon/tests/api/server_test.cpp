// The API server over real HTTP on 127.0.0.1: layers, token check, methods, static front end,
// connection limits.
#include <sys/stat.h>

#include "api/router.hpp"
#include "api/routes.hpp"
#include "common/digest.hpp"
#include "fixture.hpp"
#include "common/listener_slots.hpp"
#include "support/net.hpp"
#include "support/slow_machine.hpp"
#include "support/process.hpp"

using namespace hv;
using namespace hv::api;
using namespace hv::api::testing;
using hv::test::HttpClient;
using hv::test::HttpResponse;

namespace {

class ApiServerTest : public ServerTest {
protected:
    HttpResponse req(std::string_view method, std::string_view target, const test::Headers& h = {},
                     std::string_view body = {}) {
        auto r = test::http_request(server_->port, method, target, h, body);
        EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
        return r ? *r : HttpResponse{};
    }
};

TEST_F(ApiServerTest, TokenFilesExistAfterStart) {
    start();
    EXPECT_TRUE(cap_->contains("HTTP management API listening"));
    EXPECT_EQ(*cap_->find("HTTP management API listening")[0].field("addr"), "127.0.0.1:0");
    for (auto [name, file] : {std::pair{"api-token", token_store_path()},
                              std::pair{"api-token-readonly", readonly_token_store_path()}}) {
        auto digest = read_file(file);
        EXPECT_TRUE(is_digest_text(digest));
        for (const auto& p : raw_token_client_paths_named(name)) {
            EXPECT_EQ(file_mode(p), 0600u) << p;
            EXPECT_EQ(digest::blake3_hex(read_file(p)), digest);
        }
    }
}

TEST_F(ApiServerTest, CrossOriginLayer) {
    start();
    auto r = req("OPTIONS", "/api/v1/sessions", {{"Origin", "http://localhost:1420"}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://localhost:1420");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET,POST,DELETE,OPTIONS");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "*");
    EXPECT_EQ(r.header("Vary"), "origin, access-control-request-method, access-control-request-headers");
    EXPECT_FALSE(r.has_header("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(r.has_header("Access-Control-Max-Age"));

    // Every OPTIONS request, known path or not, without a token.
    EXPECT_EQ(req("OPTIONS", "/api/v1/no-such-route").status, 200u);

    // Responses passing back through the layer carry the origin header too.
    r = req("GET", "/api/v1/status", {{"Origin", "http://127.0.0.1:1420"}});
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://127.0.0.1:1420");
    EXPECT_TRUE(r.has_header("Vary"));

    // Another origin is served without the header.
    r = req("GET", "/api/v1/auth/status", {{"Origin", "http://localhost:3000"}, {"Authorization", "Bearer " + full_}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_FALSE(r.has_header("Access-Control-Allow-Origin"));
}

TEST_F(ApiServerTest, TokenCheckRefusals) {
    start();
    struct Case {
        std::string method, path;
        test::Headers headers;
        unsigned status;
        std::string body;
    };
    std::string missing("Missing Authorization: Bearer <token> header"), invalid("Invalid bearer token");
    std::vector<Case> cases = {
        {"GET", "/api/v1/status", {}, 401, missing},
        {"GET", "/api/v1/status", {{"Authorization", "bearer " + full_}}, 401, missing},
        {"GET", "/api/v1/status", {{"Authorization", "Basic abc"}}, 401, missing},
        {"GET", "/api/v1/status", {{"Authorization", "Bearer  " + full_}}, 401, invalid},
        {"GET", "/api/v1/status", {{"Authorization", "Bearer " + full_ + "x"}}, 401, invalid},
        {"GET", "/api/v1/status", {{"Authorization", "Bearer " + ro_ + "\t" + full_}}, 401, invalid},
        // The HTTP parser drops whitespace at the end of a header value, as HTTP requires.
        {"GET", "/api/v1/status", {{"Authorization", "Bearer " + full_ + " "}}, 200, ""},
        {"GET", "/api/v1/status", {{"Authorization", "Bearer "}}, 401, missing},
        {"GET", "/api/v1/status", {{"Authorization", "Bearer " + full_ + "\xc3\xa9"}}, 401, missing},
        {"GET", "/api/v1/status", {{"Authorization", "Bearer x"}, {"Authorization", "Bearer " + full_}}, 401, invalid},
        {"GET", "/api/v1/status", {{"authorization", "Bearer " + full_}}, 200, ""},
        {"GET", "/api/v1/health/", {}, 401, missing},
        {"GET", "/api/v1/no-such-route", {}, 401, missing},
        {"PUT", "/api/v1/status", {}, 401, missing},
    };
    for (const auto& c : cases) {
        auto r = req(c.method, c.path, c.headers);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        if (c.status == 401) {
            EXPECT_EQ(r.body, c.body) << c.path;
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer");
        }
    }
    EXPECT_FALSE(cap_->contains("readonly token denied a mutating request (H4 scope)"));
}

TEST_F(ApiServerTest, PublicPathsAndPathsOutsideApiNeedNoToken) {
    start();
    auto r = req("GET", "/api/v1/health");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(nlohmann::json::parse(r.body)["ok"], true);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(req("GET", "/api/v1/health/components").status, 200u);
    EXPECT_EQ(req("GET", "/api/v1/health?x=1").status, 200u);

    r = req("POST", "/api/v1/health");
    EXPECT_EQ(r.status, 405u);
    EXPECT_EQ(r.header("Allow"), "GET,HEAD");
    EXPECT_EQ(r.body, "");

    r = req("GET", "/favicon.ico");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(req("GET", "/").status, 404u);
}

TEST_F(ApiServerTest, MethodsAndNotFoundBehindTheCheck) {
    start();
    auto auth = bearer(full_);
    auto r = req("PUT", "/api/v1/status", auth);
    EXPECT_EQ(r.status, 405u);
    EXPECT_EQ(r.header("Allow"), "GET,HEAD");
    EXPECT_EQ(r.body, "");
    r = req("PATCH", "/api/v1/sessions/abc", auth);
    EXPECT_EQ(r.status, 405u);
    EXPECT_EQ(r.header("Allow"), "GET,HEAD,DELETE");
    r = req("GET", "/api/v1/no-such-route", auth);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(req("GET", "/api/v1/sessions/", auth).status, 404u);

    // HEAD is served by the GET handler without the body.
    auto get = req("GET", "/api/v1/auth/status", auth);
    auto head = req("HEAD", "/api/v1/auth/status", auth);
    EXPECT_EQ(get.status, 200u);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
}

TEST_F(ApiServerTest, ReadOnlyTokenLimits) {
    start();
    auto ro = bearer(ro_);
    EXPECT_EQ(req("GET", "/api/v1/policy", ro).status, 200u);
    // Past the token check the body reader refuses the missing JSON content type.
    EXPECT_EQ(req("POST", "/api/v1/dlp/redact", ro).status, 415u);
    EXPECT_EQ(req("POST", "/api/v1/skill-scan/auto", ro).status, 200u);
    auto r = req("GET", "/api/v1/auth/status", ro);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"active":true})");

    struct Case {
        const char* method;
        const char* path;
    } denied[] = {{"POST", "/api/v1/sessions"}, {"DELETE", "/api/v1/sessions/abc"}, {"POST", "/api/v1/auth/rotate"}};
    for (const auto& c : denied) {
        cap_->clear();
        r = req(c.method, c.path, ro, "{}");
        EXPECT_EQ(r.status, 403u) << c.path;
        EXPECT_EQ(r.body, "This token is read-only; a full-scope token is required to modify policy");
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        auto w = cap_->find("readonly token denied a mutating request (H4 scope)");
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].level, log::Level::Warn);
        EXPECT_EQ(*w[0].field("method"), c.method);
        EXPECT_EQ(*w[0].field("path"), c.path);
    }
    // The full token may do everything: this one reaches the body reader, which wants JSON.
    EXPECT_EQ(req("POST", "/api/v1/policy", bearer(full_)).status, 415u);
}

TEST_F(ApiServerTest, KeepAliveAndPipelining) {
    start();
    HttpClient c(server_->port);
    for (int i = 0; i < 5; ++i) {
        auto r = c.request("GET", "/api/v1/auth/status", bearer(full_));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200u);
        EXPECT_TRUE(r->keep_alive);
    }
    EXPECT_EQ(c.connects(), 1);
    // Two requests in one write are answered in order.
    std::string one = "GET /api/v1/auth/status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + full_ + "\r\n\r\n";
    std::string two = "GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n";
    auto a = c.raw(one + two);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200u);
    auto b = c.raw("");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 401u);
    // An unread body on a refused request is drained and the connection kept.
    auto r = c.request("POST", "/api/v1/sessions", {}, std::string(1000, 'x'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401u);
    EXPECT_TRUE(r->keep_alive);
    EXPECT_EQ(c.connects(), 1);
}

TEST_F(ApiServerTest, MalformedRequestIsAnsweredAndClosed) {
    start();
    HttpClient c(server_->port);
    auto r = c.raw("GARBAGE\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400u);
    EXPECT_FALSE(r->keep_alive);
    HttpClient big(server_->port);
    r = big.raw("GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431u);
}

TEST_F(ApiServerTest, HeaderAndIdleTimeLimits) {
    ServeOptions o;
    o.header_timeout = std::chrono::milliseconds(200);
    o.idle_timeout = std::chrono::milliseconds(300);
    start(o);
    // A header that never completes.
    HttpClient slow(server_->port);
    EXPECT_FALSE(slow.raw("GET /api/v1/status HTTP/1.1\r\nHost: x\r\n"));
    // An idle keep-alive connection.
    HttpClient idle(server_->port);
    ASSERT_TRUE(idle.request("GET", "/favicon.ico"));
    EXPECT_TRUE(idle.wait_closed(std::chrono::seconds(5)));
    // A connection that sends nothing at all.
    HttpClient silent(server_->port);
    EXPECT_TRUE(silent.wait_closed(std::chrono::seconds(5)));
}

// A connection whose request head has arrived and whose handler waits for the body (it has
// answered "100 Continue").
std::unique_ptr<test::TcpClient> request_in_hand(std::uint16_t port) {
    auto c = std::make_unique<test::TcpClient>(port);
    EXPECT_TRUE(c->send("POST /api/v1/auth/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
    EXPECT_EQ(c->read_line(), "HTTP/1.1 100 Continue\r\n");
    EXPECT_EQ(c->read_line(), "\r\n");
    return c;
}

// A server of two routes of its own on 127.0.0.1: GET /api/v1/health works for `route_time`
// before it answers (the daemon's own work), POST /api/v1/auth/register reads its body first.
class RouteServer {
public:
    static inline std::atomic<int> route_ms{0};

    explicit RouteServer(ServeOptions o) {
        static const RouteDef routes[] = {
            {http::verb::get, "/api/v1/health", &RouteServer::slow},
            {http::verb::post, "/api/v1/auth/register", &RouteServer::read_all},
        };
        auto state = std::make_shared<ApiState>();
        router_ = std::make_shared<Router>(state, routes, AuthState::load(), nullptr);
        auto ep = serve_router(io_, router_, "127.0.0.1:0", std::move(o));
        EXPECT_TRUE(ep);
        if (ep) port = ep->port();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~RouteServer() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port = 0;

    // A connection whose request is with the route (the reply comes when the route is done).
    std::unique_ptr<test::TcpClient> working() const {
        auto c = std::make_unique<test::TcpClient>(port);
        EXPECT_TRUE(c->send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"));
        return c;
    }

private:
    static boost::asio::awaitable<Response> slow(const ApiState&, Request&) {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(route_ms.load()));
        co_await t.async_wait(boost::asio::use_awaitable);
        co_return plain_text(200, "done");
    }
    static boost::asio::awaitable<Response> read_all(const ApiState&, Request& req) {
        auto body = co_await req.read_body(1 << 20);
        co_return plain_text(body ? 200 : 400, body ? *body : std::string());
    }
    boost::asio::io_context io_;
    std::shared_ptr<Router> router_;
    std::thread thread_;
};

TEST_F(ApiServerTest, ConnectionCapIsEnforcedAndLogged) {
    RouteServer::route_ms = 3000;
    ServeOptions o;
    o.max_connections = 2;
    o.slots = listener::Slots::create(o.max_connections, listener::Slots::daemon_uids());
    const auto slots = o.slots;
    RouteServer srv(o);
    // Both slots hold a request the daemon works on: nothing may be evicted.
    auto a = srv.working();
    auto b = srv.working();
    ASSERT_TRUE(test::wait_until([&] { return slots->open() == 2 && slots->waiting() == 0; }, std::chrono::seconds(10)))
        << slots->open() << " open, " << slots->waiting() << " waiting";
    HttpClient c(srv.port, "127.0.0.1", std::chrono::seconds(2));
    auto r = c.request("GET", "/favicon.ico");
    EXPECT_FALSE(r);
    EXPECT_TRUE(cap_->contains("HTTP API connection limit reached; refusing new connections"));
    // Once a connection is done a new one is served again.
    EXPECT_TRUE(a->read_line().starts_with("HTTP/1.1 200"));
    a.reset();
    RouteServer::route_ms = 0;
    bool served = false;
    for (int i = 0; i < 50 && !served; ++i) {
        HttpClient d(srv.port);
        served = d.request("GET", "/favicon.ico").has_value();
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(served);
    // The other request is still answered.
    EXPECT_TRUE(b->read_line().starts_with("HTTP/1.1 200"));
}

// At the cap, a newcomer takes the slot of the oldest connection that waits on its peer: one that
// has not sent a whole head yet, one whose body trickles in (head complete), one idle between
// requests; one whose request the daemon works on keeps its slot.
TEST_F(ApiServerTest, NewcomersEvictTheOldestConnectionWaitingOnItsPeerAtTheCap) {
    RouteServer::route_ms = 4000;
    ServeOptions o;
    o.max_connections = 4;
    o.slots = listener::Slots::create(o.max_connections, listener::Slots::daemon_uids());
    const auto slots = o.slots;
    RouteServer srv(o);
    auto busy = srv.working();
    auto in_hand = request_in_hand(srv.port);
    test::TcpClient slow(srv.port);
    ASSERT_TRUE(slow.send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n"));
    test::TcpClient trickle(srv.port);
    ASSERT_TRUE(trickle.send("POST /api/v1/auth/register HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab"));
    ASSERT_TRUE(test::wait_until([&] { return slots->open() == 4 && slots->waiting() == 3; }, std::chrono::seconds(10)))
        << slots->open() << " open, " << slots->waiting() << " waiting";

    RouteServer::route_ms = 0;
    std::vector<std::unique_ptr<HttpClient>> newcomers;  // kept: each holds its slot
    for (test::TcpClient* gone : {in_hand.get(), &slow, &trickle}) {
        auto& next = *newcomers.emplace_back(std::make_unique<HttpClient>(srv.port));
        auto r = next.request("GET", "/api/v1/health");
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->status, 200u);
        EXPECT_TRUE(gone->closed_within(std::chrono::seconds(5)));
    }
    EXPECT_FALSE(busy->closed_within(std::chrono::milliseconds(0)));
    EXPECT_TRUE(busy->read_line().starts_with("HTTP/1.1 200"));
    const auto warned = cap_->find("HTTP API connection limit reached; refusing new connections");
    ASSERT_EQ(warned.size(), 1u);  // once a minute
    EXPECT_EQ(*warned[0].field("evicted"), "1");
}

// A route runs without the head's deadline: one that works longer than the head may take is
// answered, and the connection stays usable.
TEST_F(ApiServerTest, RoutesRunWithoutTheHeadDeadline) {
    RouteServer::route_ms = 1000;
    ServeOptions o;
    o.header_timeout = std::chrono::milliseconds(200);
    o.io_timeout = std::chrono::milliseconds(300);
    RouteServer srv(o);
    HttpClient c(srv.port);
    for (int i = 0; i < 2; ++i) {
        auto r = c.request("GET", "/api/v1/health");
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->body, "done");
    }
    EXPECT_EQ(c.connects(), 1);
    // A body that stops coming still meets the I/O deadline inside the route.
    test::TcpClient stalled(srv.port);
    ASSERT_TRUE(stalled.send("POST /api/v1/auth/register HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"));
    EXPECT_TRUE(stalled.closed_within(std::chrono::seconds(5)));
}

// Request heads that no route may take, and the 401's challenge.
TEST_F(ApiServerTest, RawRequestsAreAnsweredAsHttpOneOneSays) {
    start();
    struct Case {
        const char* what;
        std::string bytes;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"no Host", "GET /api/v1/health HTTP/1.1\r\n\r\n", 400},
        {"two Host fields", "GET /api/v1/health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"gzip, chunked", "POST /api/v1/auth/register HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501},
        {"gzip alone", "POST /api/v1/auth/register HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"chunked alone", "POST /api/v1/dlp/redact HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 401},
        {"absolute form", "GET http://127.0.0.1:7700/api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:7700\r\n\r\n", 200},
        {"absolute form, query only", "GET http://127.0.0.1:7700?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
        {"HTTP/1.0 without Host", "GET /api/v1/health HTTP/1.0\r\n\r\n", 200},
        {"no token", "GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n", 401},
    };
    for (const auto& c : cases) {
        HttpClient client(server_->port);
        auto r = client.raw(c.bytes);
        ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
        EXPECT_EQ(r->status, c.status) << c.what;
        if (c.status == 400 || c.status == 501) EXPECT_FALSE(r->keep_alive) << c.what;
        if (c.status == 401) EXPECT_EQ(r->header("WWW-Authenticate"), std::optional<std::string>("Bearer")) << c.what;
        else EXPECT_FALSE(r->has_header("WWW-Authenticate")) << c.what;
    }
}

// A uid other than root and the daemon's own holds at most half of the slots: its newcomers
// evict its own oldest waiting connections.
TEST_F(ApiServerTest, AnotherUidHoldsAtMostHalfTheSlots) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
    ServeOptions o;
    o.max_connections = 4;
    start(o);
    const std::uint16_t port = server_->port;
    const int rc = test::run_as_nobody([port] {
        std::vector<std::unique_ptr<test::TcpClient>> held;
        for (int i = 0; i < 4; ++i) {
            held.push_back(std::make_unique<test::TcpClient>(port));
            if (!held.back()->send("GET /api/v1/health HTTP/1.1\r\n")) return 1;
        }
        for (int i = 0; i < 2; ++i)
            if (!held[i]->closed_within(std::chrono::seconds(10))) return 2;
        for (int i = 2; i < 4; ++i)
            if (held[i]->closed_within(std::chrono::milliseconds(0))) return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0) << "1: no connection, 2: the oldest two were kept, 3: a newer one was closed";
}

TEST_F(ApiServerTest, NotActivatedAndMisconfigured) {
    // No bootstrap: the full slot stays empty.
    auto state = std::make_shared<ApiState>();
    state->auth = AuthState::load();
    boost::asio::io_context io;
    auto router = std::make_shared<Router>(make_router(state));
    auto ep = serve_router(io, router, "127.0.0.1:0");
    ASSERT_TRUE(ep);
    // A store without slots at all.
    auto bare = std::make_shared<ApiState>();
    auto ep2 = serve_router(io, std::make_shared<Router>(make_router(bare)), "127.0.0.1:0");
    ASSERT_TRUE(ep2);
    std::thread t([&] { io.run(); });
    auto r = test::http_request(ep->port(), "GET", "/api/v1/status", {{"Authorization", "Bearer x"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401u);
    EXPECT_EQ(r->body, "API not yet activated — call /api/v1/auth/register first");
    r = test::http_request(ep2->port(), "GET", "/api/v1/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500u);
    EXPECT_EQ(r->body, "Auth misconfigured");
    EXPECT_TRUE(cap_->contains("Auth middleware: AuthState missing from request extensions"));
    io.stop();
    t.join();
}

TEST_F(ApiServerTest, BindFailureIsReported) {
    start();
    auto state = std::make_shared<ApiState>();
    boost::asio::io_context io;
    auto r = serve(io, state, "127.0.0.1:" + std::to_string(server_->port));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("Address already in use"), std::string::npos) << r.error().to_string();
    EXPECT_FALSE(serve(io, state, "no-port"));
    EXPECT_FALSE(serve(io, state, "127.0.0.1:99999"));
}

TEST_F(ApiServerTest, ApiTaskLogsServerError) {
    start();
    auto state = std::make_shared<ApiState>();
    boost::asio::io_context io;
    boost::asio::co_spawn(io, api_server_task(state, "127.0.0.1:" + std::to_string(server_->port)),
                          boost::asio::detached);
    io.run();
    auto e = cap_->find("HTTP API server error");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].level, log::Level::Error);
    EXPECT_TRUE(state->auth.is_active());  // tokens were made before the bind failed
}

// ---- static front end ----

class StaticFrontEndTest : public ApiServerTest {
protected:
    void SetUp() override {
        ApiServerTest::SetUp();
        ui_ = root() / "usr/share/halvorin/ui";
        write_file(ui_ / "index.html", "<html>index</html>");
        write_file(ui_ / "app.js", "console.log(1)");
        write_file(ui_ / "sub/index.html", "<html>sub</html>");
        write_file(ui_ / "sub/inner.txt", "inner");
        write_file(root() / "usr/share/halvorin/secret.txt", "SECRET");
        fs::create_symlink(root() / "usr/share/halvorin/secret.txt", ui_ / "out-link");
        fs::create_symlink("sub/inner.txt", ui_ / "in-link");  // relative links inside are followed
        fs::create_symlink("../secret.txt", ui_ / "up-link");
        start();
    }
    fs::path ui_;
};

TEST_F(StaticFrontEndTest, ServesFilesAndFallsBackToIndex) {
    auto w = cap_->find("Web UI enabled at http://127.0.0.1:7700/");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(*w[0].field("path"), "/usr/share/halvorin/ui");

    auto r = req("GET", "/");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "<html>index</html>");
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(r.has_header("Vary"));  // outside the cross-origin layer

    r = req("GET", "/app.js");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8");

    r = req("GET", "/sub");
    EXPECT_EQ(r.status, 307u);
    EXPECT_EQ(r.header("Location"), "/sub/");
    EXPECT_EQ(req("GET", "/sub/").body, "<html>sub</html>");
    EXPECT_EQ(req("GET", "/in-link").body, "inner");

    // Unclaimed paths, under /api/ too, get index.html with 404 and no token check.
    for (const char* p : {"/missing", "/api/v1/no-such-route", "/api/v1/health/"}) {
        r = req("GET", p);
        EXPECT_EQ(r.status, 404u) << p;
        EXPECT_EQ(r.body, "<html>index</html>") << p;
    }
    // Routes are still routes.
    EXPECT_EQ(req("GET", "/api/v1/status").status, 401u);

    r = req("POST", "/app.js");
    EXPECT_EQ(r.status, 405u);
    EXPECT_EQ(r.header("Allow"), "GET,HEAD");
    EXPECT_EQ(req("OPTIONS", "/app.js").status, 405u);

    auto head = req("HEAD", "/app.js");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("Content-Length"), "14");

    // A conditional request whose copy is current.
    auto lm = req("GET", "/app.js").header("Last-Modified");
    ASSERT_TRUE(lm);
    r = req("GET", "/app.js", {{"If-Modified-Since", *lm}});
    EXPECT_EQ(r.status, 304u);
    EXPECT_EQ(r.body, "");
    r = req("GET", "/app.js", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}});
    EXPECT_EQ(r.status, 200u);
}

TEST_F(StaticFrontEndTest, TraversalIsRefused) {
    const char* attempts[] = {
        "/../secret.txt",
        "/%2e%2e/secret.txt",
        "/sub/../../secret.txt",
        "/sub/..%2f..%2fsecret.txt",
        "/sub%2f..%2f..%2fsecret.txt",
        "/out-link",
        "/up-link",
        "/%2E%2E%2Fsecret.txt",
        "/..%5csecret.txt",
    };
    for (const char* p : attempts) {
        HttpClient c(server_->port);
        auto r = c.raw(std::string("GET ") + p + " HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(r) << p;
        EXPECT_EQ(r->status, 404u) << p;
        EXPECT_EQ(r->body.find("SECRET"), std::string::npos) << p;
    }
}

TEST_F(StaticFrontEndTest, UnreadableFileIs500) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    ::chmod((ui_ / "app.js").c_str(), 0);
    auto r = req("GET", "/app.js");
    EXPECT_EQ(r.status, 500u);
    EXPECT_TRUE(cap_->contains("Failed to read file"));
}

}  // namespace
