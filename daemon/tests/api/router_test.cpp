// Route matching and the static front end's path mapping, without a network.
#include <set>

#include "api/router.hpp"
#include "api/routes.hpp"
#include "api/state.hpp"
#include "api/static_files.hpp"
#include "fixture.hpp"

using namespace hv;
using namespace hv::api;

namespace {
Router table_router() { return Router(std::make_shared<ApiState>(), route_table(), AuthState{}, nullptr); }
}  // namespace

TEST(RouteTable, HasEveryRouteOnce) {
    auto t = route_table();
    EXPECT_EQ(t.size(), 89u);
    std::set<std::string_view> paths;
    for (const auto& r : t) paths.insert(r.path);
    EXPECT_EQ(paths.size(), 79u);
}

TEST(Router, MatchesExactSegmentsAndParameters) {
    auto router = table_router();
    struct Case {
        const char* path;
        bool found;
        const char* allow;
        std::vector<std::pair<std::string, std::string>> params;
    } cases[] = {
        {"/api/v1/sessions", true, "GET,HEAD,POST", {}},
        {"/api/v1/sessions/", false, "", {}},
        {"/api/v1/sessions/abc", true, "GET,HEAD,DELETE", {{"id", "abc"}}},
        {"/api/v1/sessions/abc/jit/j1/revoke", true, "POST", {{"id", "abc"}, {"jit_id", "j1"}}},
        {"/api/v1/sessions//approve", false, "", {}},
        {"/api/v1/secrets/summary", true, "GET,HEAD", {}},
        // A static segment that leads nowhere falls back to the parameter.
        {"/api/v1/secrets/summary/trigger", true, "POST", {{"id", "summary"}}},
        {"/api/v1/secrets/a%2Fb/trigger", true, "POST", {{"id", "a%2Fb"}}},
        {"/api/v1/health", true, "GET,HEAD", {}},
        {"/api/v1/health/", false, "", {}},
        {"/api/v1/HEALTH", false, "", {}},
        {"/api/v1", false, "", {}},
        {"/", false, "", {}},
        {"", false, "", {}},
        {"api/v1/health", false, "", {}},
        {"/api/v1/baseline/claude", true, "GET,HEAD", {{"agent", "claude"}}},
        {"/api/v1/auth/register", true, "POST", {}},
    };
    for (const auto& c : cases) {
        Router::Match m;
        ASSERT_EQ(router.match(c.path, m), c.found) << c.path;
        if (!c.found) continue;
        EXPECT_EQ(Router::allow_of(m), c.allow) << c.path;
        ASSERT_EQ(m.nparams, c.params.size()) << c.path;
        for (size_t i = 0; i < m.nparams; ++i) {
            EXPECT_EQ(m.params[i].name, c.params[i].first);
            EXPECT_EQ(m.params[i].raw, c.params[i].second);
        }
    }
}

TEST(Router, RefusesConflictingOrDuplicateRoutes) {
    RouteDef dup[] = {{http::verb::get, "/a", nullptr}, {http::verb::get, "/a", nullptr}};
    EXPECT_THROW(Router(std::make_shared<ApiState>(), dup, AuthState{}, nullptr), std::invalid_argument);
    RouteDef names[] = {{http::verb::get, "/a/:x", nullptr}, {http::verb::get, "/a/:y/b", nullptr}};
    EXPECT_THROW(Router(std::make_shared<ApiState>(), names, AuthState{}, nullptr), std::invalid_argument);
}

TEST(StaticPaths, NeverLeaveTheDirectory) {
    struct Case {
        const char* path;
        std::optional<std::string> rel;
        bool dir;
    } cases[] = {
        {"/", "", true},
        {"/index.html", "index.html", false},
        {"/assets/app.js", "assets/app.js", false},
        {"/assets/", "assets", true},
        {"/a%20b.txt", "a b.txt", false},
        {"/./x", "x", false},
        {"//x", "x", false},
        {"/..", std::nullopt, false},
        {"/../etc/passwd", std::nullopt, false},
        {"/a/../../etc/passwd", std::nullopt, false},
        {"/%2e%2e/etc/passwd", std::nullopt, false},
        {"/%2E%2E/etc/passwd", std::nullopt, false},
        {"/a/..%2f..%2fetc", std::nullopt, false},
        {"/a%2fb", std::nullopt, false},
        {"/a%00b", std::nullopt, false},
        {"/bad%zz", std::nullopt, false},
        {"/bad%", std::nullopt, false},
        {"relative", std::nullopt, false},
    };
    for (const auto& c : cases) {
        bool dir = false;
        auto rel = StaticFiles::relative_path(c.path, dir);
        EXPECT_EQ(rel, c.rel) << c.path;
        if (rel) {
            EXPECT_EQ(dir, c.dir) << c.path;
        }
    }
    EXPECT_EQ(StaticFiles::content_type_for("a/b.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(StaticFiles::content_type_for("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(StaticFiles::content_type_for("x.v1/file"), "application/octet-stream");
}

TEST(PercentDecode, Table) {
    std::string out;
    EXPECT_TRUE(percent_decode("a%20b%2F", out));
    EXPECT_EQ(out, "a b/");
    EXPECT_TRUE(percent_decode("a+b", out));
    EXPECT_EQ(out, "a+b");
    EXPECT_FALSE(percent_decode("%2", out));
    EXPECT_FALSE(percent_decode("%g0", out));
}
