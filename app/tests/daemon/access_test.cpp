// The daemon's HTTP API as the desktop reaches it: daemon_api, daemon_health, the token search,
// the status and policy views, against a stub and against the real daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "daemon/access.hpp"
#include "daemon/views.hpp"
#include "daemon_host.hpp"
#include "support/daemon_test.hpp"
#include "support/stub_server.hpp"

namespace {

using hv::app::test::DaemonHost;
using hv::json::Value;
using hv::test::StubReply;
using hv::test::StubRequest;
using hv::test::StubServer;

std::string err_of(const Value& a) { return a.contains("err") ? a["err"].get<std::string>() : "<ok> " + a.dump(); }
std::string ok_of(const Value& a) { return a.contains("ok") ? hv::json::dump(a["ok"]) : "<err> " + a.dump(); }

StubReply json_reply(std::string body, unsigned status = 200) {
    StubReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

constexpr const char* kDownStatus =
    R"({"connected":false,"driver_connected":null,"version":null,"uptime":null,"threats_blocked":null,"skills_monitored":null,"ebpf_active":null,"kernel_monitoring":null,"enforce_mode":null})";

TEST(DaemonApi, StatusTextsMethodsAndReplies) {
    StubServer stub;
    StubReply no_content;
    no_content.status = 204;
    stub.on("GET", "/api/v1/empty", no_content);
    stub.on("GET", "/api/v1/text", json_reply("not json"));
    stub.on("GET", "/api/v1/sorted", json_reply(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":2}})"));
    stub.on("POST", "/api/v1/policy", json_reply(R"({"ok":true})"));
    stub.on("DELETE", "/api/v1/sessions/x", json_reply("{}"));
    StubReply moved;
    moved.status = 302;
    moved.headers = {{"Location", "http://203.0.113.1/steal"}};
    stub.on("GET", "/api/v1/moved", moved);
    // The token never goes through a proxy of the environment, nor follows a redirect.
    hv::test::EnvGuard proxy("http_proxy", "http://127.0.0.1:1");
    hv::test::EnvGuard all_proxy("ALL_PROXY", "http://127.0.0.1:1");
    DaemonHost host({stub.port(), "  abcde \n"});

    EXPECT_EQ(err_of(host.call("daemon_api", R"({"method":"get","path":"/api/v1/nope"})")),
              "daemon get /api/v1/nope -> 404 Not Found");
    EXPECT_EQ(ok_of(host.call("daemon_api", R"({"method":"GET","path":"/api/v1/empty"})")), "null");
    EXPECT_EQ(ok_of(host.call("daemon_api", R"({"method":"GET","path":"/api/v1/text"})")), "null");
    // PATCH goes as GET; free-form replies come back key-sorted at every depth.
    EXPECT_EQ(ok_of(host.call("daemon_api", R"({"method":"PATCH","path":"/api/v1/sorted"})")),
              R"({"a":{"c":2,"d":[{"y":2,"z":1}]},"b":1})");
    EXPECT_EQ(ok_of(host.call("daemon_api", R"({"method":"post","path":"/api/v1/policy","body":{"action":"x","value":true}})")),
              R"({"ok":true})");
    EXPECT_EQ(ok_of(host.call("daemon_api", R"({"method":"delete","path":"/api/v1/sessions/x","body":null})")), "{}");

    EXPECT_EQ(err_of(host.call("daemon_api", R"({"method":"GET","path":"/api/v1/moved"})")),
              "daemon GET /api/v1/moved -> 302 Found");

    auto reqs = stub.requests();
    ASSERT_EQ(reqs.size(), 7u);
    EXPECT_EQ(reqs[3].method, "GET");
    EXPECT_EQ(reqs[4].method, "POST");
    EXPECT_EQ(reqs[4].body, R"({"action":"x","value":true})");
    EXPECT_EQ(reqs[4].header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(reqs[5].method, "DELETE");
    EXPECT_FALSE(reqs[5].header("Content-Type"));
    for (const auto& r : reqs) EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer abcde");
}

// Free-form request bodies go out key-sorted at every depth, as replies come back; odd status
// codes read with their standard reason phrase.
TEST(DaemonApi, SortedRequestBodiesAndReasonPhrases) {
    StubServer stub;
    stub.on("PUT", "/x", json_reply("{}"));
    stub.on("GET", "/api/v1/network", StubReply{.status = 418, .body = "{}"});
    stub.on("GET", "/api/v1/early", StubReply{.status = 425, .body = "{}"});
    DaemonHost host({stub.port(), std::nullopt});
    EXPECT_EQ(ok_of(host.call("daemon_api", R"({"method":"put","path":"/x","body":{"b":1,"a":2}})")), "{}");
    EXPECT_EQ(ok_of(host.call("daemon_api",
                              R"({"method":"put","path":"/x","body":[{"z":{"y":1,"x":[{"q":0,"p":1}]},"a":null}]})")),
              "{}");
    EXPECT_EQ(err_of(host.call("daemon_api", R"({"method":"GET","path":"/api/v1/network"})")),
              "daemon GET /api/v1/network -> 418 I'm a teapot");
    EXPECT_EQ(err_of(host.call("daemon_api", R"({"method":"GET","path":"/api/v1/early"})")),
              "daemon GET /api/v1/early -> 425 Too Early");
    auto reqs = stub.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].body, R"({"a":2,"b":1})");
    EXPECT_EQ(reqs[1].body, R"([{"a":null,"z":{"x":[{"p":1,"q":0}],"y":1}}])");
}

// A daemon that accepts and never answers: four calls wait out their 8 s, the rest are answered
// "busy" at once instead of queueing without end, and the other commands keep their workers.
TEST(DaemonApi, AHungDaemonHoldsAtMostFourCalls) {
    StubServer stub;
    stub.handle([](const StubRequest&) { return StubReply{.never = true}; });
    DaemonHost host({stub.port(), std::nullopt});
    std::vector<int> calls;
    for (int i = 0; i < 20; ++i) calls.push_back(host.start("daemon_api", R"({"method":"GET","path":"/api/v1/sessions"})"));
    ASSERT_TRUE(stub.wait_for_requests(4, std::chrono::seconds(30)));
    int busy = 0;
    for (size_t i = 4; i < calls.size(); ++i) busy += err_of(host.answer(calls[i], std::chrono::seconds(5))) == "busy";
    EXPECT_EQ(busy, 16);
    EXPECT_EQ(ok_of(host.call("get_skills", "{}", std::chrono::seconds(5))), "[]");
    for (size_t i = 0; i < 4; ++i) {
        const std::string e = err_of(host.answer(calls[i], std::chrono::seconds(30)));
        EXPECT_NE(e, "busy");
        EXPECT_NE(e.find("imed out"), std::string::npos) << e;
    }
    EXPECT_EQ(stub.request_count(), 4u);
}

TEST(DaemonApi, PathsThatCouldLeaveTheDaemonAreRefused) {
    StubServer stub;
    DaemonHost host({stub.port(), "secret-token"});
    const char* paths[] = {"@evil.example/x", "//evil.example/x", "api/v1/status", "", "/a b", "/a#b", "/a\\\\b",
                           "/a\\u0001b", "/a\\nb"};
    const char* shown[] = {"@evil.example/x", "//evil.example/x", "api/v1/status", "", "/a b", "/a#b", "/a\\b",
                           "/a\x01" "b", "/a\nb"};
    for (size_t i = 0; i < std::size(paths); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(err_of(host.call("daemon_api", std::string(R"({"method":"GET","path":")") + paths[i] + "\"}")),
                  std::string("invalid daemon path: ") + shown[i]);
    }
    EXPECT_EQ(stub.request_count(), 0u);
    EXPECT_EQ(stub.connections(), 0u);
}

TEST(DaemonApi, TokenSearch) {
    StubServer stub;
    stub.on("GET", "/api/v1/status", json_reply("{}"));
    auto auth_of_last = [&] {
        auto reqs = stub.requests();
        return reqs.empty() ? std::string("<none>") : reqs.back().header("Authorization").value_or("<no header>");
    };
    {
        DaemonHost host({stub.port(), std::nullopt});
        host.call("daemon_api", R"({"method":"GET","path":"/api/v1/status"})");
        EXPECT_EQ(auth_of_last(), "<no header>");
    }
    {
        // Spaces only: passed over for the file under HOME, whose newline is trimmed.
        DaemonHost host({stub.port(), "   "});
        std::filesystem::create_directories(host.home() / ".config/halvorin");
        std::ofstream(host.home() / ".config/halvorin/api-token") << "from-home\n";
        host.call("daemon_api", R"({"method":"GET","path":"/api/v1/status"})");
        EXPECT_EQ(auth_of_last(), "Bearer from-home");
    }
}

TEST(StatusView, ReplyMembersOfTheWrongShapeAreNull) {
    struct Case {
        const char* reply;
        const char* status;
    } cases[] = {
        {R"({"version":5,"uptime":12.0,"threats_blocked":1e3,"skills_monitored":-1,"ebpf_active":true,"kernel_monitoring":"inactive","enforce_mode":false,"driver_connected":"yes"})",
         R"({"connected":true,"driver_connected":null,"version":"0.1.0","uptime":null,"threats_blocked":null,"skills_monitored":null,"ebpf_active":true,"kernel_monitoring":"inactive","enforce_mode":false})"},
        {R"({"version":"9.9","uptime":18446744073709551615,"threats_blocked":0,"skills_monitored":3,"ebpf_active":1,"kernel_monitoring":true,"enforce_mode":null,"driver_connected":false})",
         R"({"connected":true,"driver_connected":false,"version":"9.9","uptime":18446744073709551615,"threats_blocked":0,"skills_monitored":3,"ebpf_active":null,"kernel_monitoring":null,"enforce_mode":null})"},
        {"not json",
         R"({"connected":true,"driver_connected":null,"version":"0.1.0","uptime":null,"threats_blocked":null,"skills_monitored":null,"ebpf_active":null,"kernel_monitoring":null,"enforce_mode":null})"},
        {"[1,2]",
         R"({"connected":true,"driver_connected":null,"version":"0.1.0","uptime":null,"threats_blocked":null,"skills_monitored":null,"ebpf_active":null,"kernel_monitoring":null,"enforce_mode":null})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hv::json::to_string(hv::app::daemon::status_from_reply(c.reply)), c.status) << c.reply;
}

TEST(PolicyView, StrictReading) {
    constexpr const char* kEmpty = R"({"enforce_mode":false,"blocked_files":[],"blocked_domains":[],"blocked_processes":[]})";
    struct Case {
        const char* reply;
        const char* policy;
    } cases[] = {
        {R"({"skills":[{"x":1}],"blocked_processes":["nc"],"blocked_domains":["evil.test"],"blocked_files":["/etc/shadow"],"enforce_mode":true})",
         R"({"enforce_mode":true,"blocked_files":["/etc/shadow"],"blocked_domains":["evil.test"],"blocked_processes":["nc"]})"},
        {R"([true,["/a"],[],["sh"]])", R"({"enforce_mode":true,"blocked_files":["/a"],"blocked_domains":[],"blocked_processes":["sh"]})"},
        {R"({"enforce_mode":true,"blocked_files":[],"blocked_domains":[]})", kEmpty},
        {R"({"enforce_mode":true,"blocked_files":[],"blocked_domains":[5],"blocked_processes":[]})", kEmpty},
        {R"({"enforce_mode":true,"enforce_mode":true,"blocked_files":[],"blocked_domains":[],"blocked_processes":[]})", kEmpty},
        {R"([true,[],[]])", kEmpty},
        {"null", kEmpty},
        {"not json", kEmpty},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hv::json::to_string(hv::app::daemon::policy_from_reply(c.reply)), c.policy) << c.reply;
}

TEST(RealDaemon, ApiHealthStatusPolicyAndDown) {
    if (!std::filesystem::exists(hv::test::daemon_binary())) GTEST_SKIP() << "halvorin-daemon is not built";
    auto daemon = std::make_unique<hv::test::ApiDaemon>();
    ASSERT_TRUE(daemon->start()) << daemon->log();
    const auto port = daemon->port();
    {
        DaemonHost anonymous({port, std::nullopt});
        EXPECT_EQ(err_of(anonymous.call("daemon_api", R"({"method":"GET","path":"/api/v1/status"})")),
                  "daemon GET /api/v1/status -> 401 Unauthorized");
        auto status = anonymous.call("get_status");
        EXPECT_EQ(ok_of(status), kDownStatus);
    }
    DaemonHost host({port, daemon->token()});
    EXPECT_EQ(err_of(host.call("daemon_api", R"({"method":"get","path":"/api/v1/nope"})")),
              "daemon get /api/v1/nope -> 404 Not Found");
    // daemon_health hands on the daemon's own document, whatever its status. The gateway starts
    // listening a moment after the API does: the two reads compared are made once it listens.
    auto direct = hv::test::http_request(port, "GET", "/api/v1/health/components", {}, {});
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         direct && direct->body.find("gateway not listening") != std::string::npos &&
         std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        direct = hv::test::http_request(port, "GET", "/api/v1/health/components", {}, {});
    }
    ASSERT_TRUE(direct);
    auto direct_doc = hv::json::parse(direct->body);
    Value health = host.call("daemon_health");
    if (direct_doc) {
        ASSERT_TRUE(health.contains("ok")) << health.dump();
        // The backend hands documents on with their members sorted.
        EXPECT_EQ(health["ok"], hv::app::daemon::sorted_keys(*direct_doc));
    }

    auto route_status = daemon->call("GET", "/api/v1/status");
    Value status = host.call("get_status")["ok"];
    ASSERT_TRUE(status.is_object()) << status.dump();
    std::vector<std::string> keys;
    for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"connected", "driver_connected", "version", "uptime", "threats_blocked",
                                              "skills_monitored", "ebpf_active", "kernel_monitoring", "enforce_mode"}));
    if (route_status.status / 100 != 2) {
        // This daemon build has no status route yet: the view reads it as a failed request.
        EXPECT_EQ(hv::json::dump(status), kDownStatus) << route_status.status;
    } else {
        EXPECT_EQ(status["connected"], true);
        EXPECT_EQ(status["version"], "0.1.0");
        EXPECT_TRUE(status["driver_connected"].is_null());
        EXPECT_TRUE(status["uptime"].is_null());
        EXPECT_TRUE(status["skills_monitored"].is_null());
        EXPECT_TRUE(status["threats_blocked"].is_number_unsigned());
        EXPECT_TRUE(status["ebpf_active"].is_boolean());
        EXPECT_TRUE(status["kernel_monitoring"].is_string());
    }

    // The policy view is what the daemon's own route says.
    auto route = hv::json::parse(daemon->call("GET", "/api/v1/policy").body);
    ASSERT_TRUE(route);
    Value policy = host.call("get_policy")["ok"];
    EXPECT_EQ(policy["enforce_mode"], (*route)["enforce_mode"]);
    EXPECT_EQ(policy["blocked_files"], (*route)["blocked_files"]);
    EXPECT_EQ(policy["blocked_domains"], (*route)["blocked_domains"]);
    EXPECT_EQ(policy["blocked_processes"], (*route)["blocked_processes"]);
    EXPECT_EQ(policy.size(), 4u);

    daemon.reset();
    std::string down = err_of(host.call("daemon_api", R"({"method":"GET","path":"/api/v1/status"})"));
    EXPECT_FALSE(down.empty());
    EXPECT_EQ(down.find("daemon GET"), std::string::npos) << down;
    // Both are curl's connect failure; its text carries the milliseconds it took ("after 0 ms").
    const auto without_ms = [](std::string text) {
        static const std::regex ms(" after [0-9]+ ms");
        return std::regex_replace(text, ms, " after N ms");
    };
    EXPECT_EQ(without_ms(err_of(host.call("daemon_health"))), without_ms(down));
    EXPECT_EQ(ok_of(host.call("get_status")), kDownStatus);
    EXPECT_EQ(ok_of(host.call("get_policy")),
              R"({"enforce_mode":false,"blocked_files":[],"blocked_domains":[],"blocked_processes":[]})");
}

}  // namespace
