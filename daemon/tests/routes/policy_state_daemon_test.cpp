// The in-memory policy routes of the real halvorin-daemon: the network switches shared with the
// local socket, the DLP switches restored by a SIGHUP reload, and a restart that forgets every
// change made through the routes.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "support/api_daemon.hpp"
#include "support/process.hpp"

using namespace hv;

namespace {

namespace fs = std::filesystem;
using test::ApiDaemon;

std::unique_ptr<ApiDaemon> start_policy_daemon(ApiDaemon::Options opt = {}) {
    if (!fs::exists(test::daemon_binary())) return nullptr;
    auto d = std::make_unique<ApiDaemon>(std::move(opt));
    EXPECT_TRUE(d->start()) << d->log();
    return d;
}

// The payloads of the policy_change entries of the audit log, oldest first, one per line.
std::string policy_change_payloads(const ApiDaemon& d) {
    auto r = d.call("GET", "/api/v1/audit?limit=1000");
    EXPECT_EQ(r.status, 200u) << r.body;
    std::vector<std::string> lines;
    for (const auto& e : json::Value::parse(r.body))
        if (e["entry_type"] == "policy_change") lines.push_back(json::dump(e["payload"]));
    std::string out;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it + "\n";
    return out;
}

TEST(PolicyStateDaemon, SocketModeRequestsShowInTheNetworkRoute) {
    auto d = start_policy_daemon();
    if (!d) GTEST_SKIP() << "halvorin-daemon is not built";
    EXPECT_EQ(d->call("GET", "/api/v1/network").body, R"({"mode":"low","enforce":"enforce"})");
    EXPECT_EQ(d->call("POST", "/api/v1/network", R"({"mode":"high","enforce":"observe"})").body,
              R"({"ok":true,"mode":"high","enforce":"observe"})");
    EXPECT_EQ(d->ask("{\"type\":\"get_network_mode\"}\n"), "{\"type\":\"network_mode\",\"mode\":\"high\"}\n");
    EXPECT_NE(d->ask("{\"type\":\"set_network_mode\",\"mode\":\"low\"}\n"), "");
    EXPECT_NE(d->ask("{\"type\":\"set_enforce_mode\",\"mode\":\"enforce\"}\n"), "");
    EXPECT_EQ(d->call("GET", "/api/v1/network").body, R"({"mode":"low","enforce":"enforce"})");
    // The socket's changes are not the route's: only the route's two are audited.
    EXPECT_EQ(policy_change_payloads(*d),
              "{\"action\":\"set_network_mode\",\"mode\":\"high\"}\n{\"action\":\"set_enforce_mode\",\"mode\":\"observe\"}\n");
}

TEST(PolicyStateDaemon, RouteWritesRacingSocketRequests) {
    auto d = start_policy_daemon();
    if (!d) GTEST_SKIP() << "halvorin-daemon is not built";
    constexpr int kRequests = 15;
    const std::regex reply(R"re(\{"ok":true,"mode":"(low|medium|high)","enforce":"(enforce|observe)"\})re");
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                auto r = d->call("POST", "/api/v1/network", t ? R"({"mode":"medium","enforce":"observe"})" : R"({"mode":"high"})");
                if (r.status != 200 || !std::regex_match(r.body, reply)) ++bad;
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < kRequests; ++i) {
            d->ask(i % 2 ? "{\"type\":\"set_network_mode\",\"mode\":\"low\"}\n" : "{\"type\":\"set_enforce_mode\",\"mode\":\"enforce\"}\n");
            const std::string mode = d->ask("{\"type\":\"get_network_mode\"}\n");
            if (!std::regex_match(mode, std::regex(R"re(\{"type":"network_mode","mode":"(low|medium|high)"\}\n)re"))) ++bad;
        }
    });
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    const std::string payloads = policy_change_payloads(*d);
    EXPECT_EQ(std::count(payloads.begin(), payloads.end(), '\n'), 3 * kRequests);
    auto verify = d->call("GET", "/api/v1/audit/verify");
    EXPECT_NE(verify.body.find("\"valid\":true"), std::string::npos) << verify.body;
}

TEST(PolicyStateDaemon, SighupRestoresTheConfiguredPiiSwitches) {
    auto d = start_policy_daemon({.config = "\n[dlp.pii]\nphone = false\n"});
    if (!d) GTEST_SKIP() << "halvorin-daemon is not built";
    constexpr const char* kConfigured =
        R"({"pii":{"ssn":true,"credit_card":true,"email":true,"phone":false,"ip_address":false},"pii_action":"block"})";
    EXPECT_EQ(d->call("GET", "/api/v1/dlp/config").body, kConfigured);
    auto r = d->call("POST", "/api/v1/dlp/config",
                     R"({"action":"toggle_pii","pii_type":"email","enabled":false,"pii":{"phone":true},"pii_action":"redact"})");
    EXPECT_EQ(r.body,
              R"({"ok":true,"pii":{"ssn":true,"credit_card":true,"email":false,"phone":true,"ip_address":false,"action":"redact"},"pii_action":"redact"})");
    EXPECT_EQ(json::Value::parse(d->call("POST", "/api/v1/dlp/redact", R"({"text":"a@x.io"})").body)["count"], 0);
    EXPECT_TRUE(d->wait_log("PII action mode updated via API pii_action=redact")) << d->log();

    // Until the reload task has taken over SIGHUP a signal is ignored: send until it is seen.
    bool reloading = false;
    for (int i = 0; i < 50 && !reloading; ++i) {
        ASSERT_EQ(::kill(d->pid(), SIGHUP), 0);
        reloading = d->wait_log("SIGHUP received", std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(reloading) << d->log();
    ASSERT_TRUE(d->wait_log("Config reloaded")) << d->log();
    EXPECT_EQ(d->call("GET", "/api/v1/dlp/config").body, kConfigured);
    EXPECT_EQ(json::Value::parse(d->call("POST", "/api/v1/dlp/redact", R"({"text":"a@x.io"})").body)["count"], 1);
}

TEST(PolicyStateDaemon, RestartForgetsRouteChanges) {
    auto d = start_policy_daemon();
    if (!d) GTEST_SKIP() << "halvorin-daemon is not built";
    const std::string rules = d->call("GET", "/api/v1/intent-policy").body;
    ASSERT_EQ(d->call("POST", "/api/v1/network", R"({"mode":"high","enforce":"observe"})").status, 200u);
    ASSERT_EQ(d->call("POST", "/api/v1/intent-policy", R"({"category":"pii","action":"ALLOW","description":"open"})").status,
              200u);
    ASSERT_NE(d->call("GET", "/api/v1/intent-policy").body, rules);

    ASSERT_TRUE(d->restart()) << d->log();
    EXPECT_EQ(d->call("GET", "/api/v1/network").body, R"({"mode":"low","enforce":"enforce"})");
    const auto v = json::Value::parse(d->call("GET", "/api/v1/intent-policy").body);
    EXPECT_EQ(v["rule_count"], 10);
    EXPECT_EQ(v["rules"].size(), 10u);
    for (const auto& rule : v["rules"])
        if (rule["category"] == "pii")
            EXPECT_EQ(json::dump(rule), R"({"category":"pii","action":"BLOCK","description":"Block PII access — GDPR/privacy compliance"})");
    // The changes themselves stay in the audit log.
    EXPECT_NE(policy_change_payloads(*d).find("intent_policy_updated"), std::string::npos);
}

}  // namespace
