// The secret, scan and supply-chain routes of the real daemon: which token each one takes, and
// the answers of a daemon whose stores start empty.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "scanner/skill_surface.hpp"
#include "support/api_daemon.hpp"
#include "support/http_client.hpp"
#include "support/slow_machine.hpp"
#include "support/temp.hpp"

namespace hv::test {
namespace {

constexpr std::string_view kReadOnlyRefusal =
    "This token is read-only; a full-scope token is required to modify policy";

// The skill locations that exist under the daemon's homes, found as the daemon finds them (its
// root and HOME set for the call).
std::size_t skill_roots_of(const ApiDaemon& d) {
    const char* root = std::getenv("HALVORIN_TEST_ROOT");
    const char* home = std::getenv("HOME");
    const std::optional<std::string> saved_root = root ? std::optional<std::string>(root) : std::nullopt;
    const std::optional<std::string> saved_home = home ? std::optional<std::string>(home) : std::nullopt;
    ::setenv("HALVORIN_TEST_ROOT", d.root().c_str(), 1);
    ::setenv("HOME", d.home().c_str(), 1);
    const std::size_t n = scanner::skill_surface::enumerate().size();
    for (const auto& [name, value] : {std::pair{"HALVORIN_TEST_ROOT", saved_root}, std::pair{"HOME", saved_home}}) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    return n;
}

class ScanRoutesDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(daemon_binary())) GTEST_SKIP() << "halvorin-daemon is not built";
        ASSERT_TRUE(d_.start()) << d_.log();
        ro_ = d_.read_only_token();
        ASSERT_FALSE(ro_.empty());
    }
    HttpResponse with(const std::string& token, std::string_view method, std::string_view target,
                      std::string_view body = {}) {
        Headers h{{"Authorization", "Bearer " + token}};
        if (!body.empty()) h.emplace_back("Content-Type", "application/json");
        auto r = http_request(d_.port(), method, target, h, body);
        EXPECT_TRUE(r.has_value());
        return r ? *r : HttpResponse{};
    }

    ApiDaemon d_;
    std::string ro_;
};

TEST_F(ScanRoutesDaemon, TokenRulesAndEmptyStores) {
    // Read routes and the automatic scan take the read-only token.
    struct Read {
        const char* method;
        const char* target;
        const char* body;
    } reads[] = {
        {"GET", "/api/v1/secrets", R"({"count":0,"secrets":[]})"},
        {"GET", "/api/v1/secrets/overdue", R"({"overdue_count":0,"secrets":[]})"},
        {"GET", "/api/v1/secrets/summary",
         R"({"total":0,"pending":0,"in_progress":0,"rotated":0,"acknowledged":0,"revoked":0,"overdue":0,"critical":0,"high":0,"medium":0,"low":0})"},
        {"GET", "/api/v1/supply-chain", "[]"},
        {"GET", "/api/v1/supply-chain/summary", R"({"total":0,"verified":0,"malicious":0,"quarantine":0,"pending":0})"},
    };
    for (const auto& r : reads) {
        const auto reply = with(ro_, r.method, r.target);
        EXPECT_EQ(reply.status, 200u) << r.target;
        EXPECT_EQ(reply.body, r.body) << r.target;
    }
    // The skill watcher may make empty skill directories in the daemon's home when it starts: once
    // it has started (or failed to), the automatic scan counts each of them as a root and finds no
    // file there.
    const auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(20));
    while (!d_.wait_log("Skill install watcher active", std::chrono::milliseconds(0)) &&
           !d_.wait_log("Skill watcher failed to start", std::chrono::milliseconds(0)) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t roots = skill_roots_of(d_);
    const auto auto_scan = with(ro_, "POST", "/api/v1/skill-scan/auto");
    EXPECT_EQ(auto_scan.status, 200u);
    EXPECT_EQ(auto_scan.body, R"({"roots_found":)" + std::to_string(roots) +
                                  R"(,"files_scanned":0,"results":[],"overall_risk":"clean"})");

    // Every other POST needs the full token.
    const char* writes[] = {"/api/v1/secrets/s1/trigger",       "/api/v1/secrets/s1/confirm",
                            "/api/v1/secrets/s1/acknowledge",   "/api/v1/secrets/s1/revoke",
                            "/api/v1/injection-scan",           "/api/v1/skill-scan",
                            "/api/v1/supply-chain/abc/allow",   "/api/v1/supply-chain/abc/quarantine"};
    for (const char* target : writes) {
        const auto reply = with(ro_, "POST", target, "{}");
        EXPECT_EQ(reply.status, 403u) << target;
        EXPECT_EQ(reply.body, kReadOnlyRefusal) << target;
    }
    EXPECT_EQ(with("wrong", "POST", "/api/v1/skill-scan/auto").status, 401u);

    // With the full token: an empty store refuses every action, nothing is registered.
    EXPECT_EQ(d_.call("POST", "/api/v1/secrets/s1/trigger", "{}").body,
              R"({"ok":false,"message":"Secret not found or already in progress"})");
    EXPECT_EQ(d_.call("POST", "/api/v1/secrets/s1/revoke", "{}").body, R"({"ok":false,"message":"Secret not found"})");
    EXPECT_EQ(d_.call("POST", "/api/v1/supply-chain/abc/allow").body, R"({"ok":false,"message":"Package not found"})");
    const auto inline_scan = d_.call("POST", "/api/v1/injection-scan", R"({"content":""})");
    EXPECT_EQ(inline_scan.status, 200u);
    EXPECT_NE(inline_scan.body.find(R"("path":"<inline>","clean":true,"findings":[])"), std::string::npos);

    // A scan of the daemon's own home registers what it finds.
    write_file(d_.home() / "proj/app.py", "print('hello')\n");
    const auto scan = d_.call("POST", "/api/v1/skill-scan", R"({"path":"~/proj"})");
    EXPECT_EQ(scan.status, 200u) << scan.body;
    EXPECT_NE(scan.body.find(R"("files_scanned":1,)"), std::string::npos) << scan.body;
    EXPECT_EQ(d_.call("GET", "/api/v1/supply-chain/summary").body,
              R"({"total":1,"verified":1,"malicious":0,"quarantine":0,"pending":0})");
}

}  // namespace
}  // namespace hv::test
