// The confirmation hook: installed once for the process, asked once per call with the tool's
// literal, never for arguments that do not read; a yes sends the body to the daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "lib/confirm.hpp"
#include "lib/tools.hpp"
#include "support/api_daemon.hpp"
#include "support/process.hpp"
#include "support/stub_server.hpp"

namespace hv::engineer {
namespace {

using hv::test::StubReply;
using hv::test::StubServer;

std::mutex g_mu;
std::vector<std::string> g_asked;

TEST(ConfirmHook, AskedOnceWithTheLiteralThenTheBodyIsSent) {
    EXPECT_FALSE(confirm("before"));
    ASSERT_TRUE(install_confirm_hook([](std::string_view text) {
        std::lock_guard lock(g_mu);
        g_asked.emplace_back(text);
        return true;
    }));
    EXPECT_FALSE(install_confirm_hook([](std::string_view) { return false; }));

    StubServer stub;
    stub.on("POST", "/api/v1/policy", StubReply{200, {}, R"({"status":"ok"})"});
    stub.on("POST", "/api/v1/network", StubReply{422, {}, "unknown mode"});
    fixture::AgentRuntime rt;
    auto daemon = std::make_shared<const Daemon>(stub.url(""), "t", Daemon::Options{});
    const auto tools = write_tools(daemon);

    EXPECT_EQ(rt.run(tools[0]->call(R"({"enabled":false})")), R"({"status":"ok"})");
    EXPECT_EQ(stub.requests().back().body, R"({"action":"set_enforce","value":false})");
    EXPECT_EQ(rt.run(tools[1]->call(R"({"mode":"extreme"})")).error(), "daemon POST /api/v1/network -> 422 Unprocessable Entity");
    EXPECT_EQ(stub.requests().back().body, R"({"mode":"extreme"})");
    EXPECT_TRUE(rt.run(tools[2]->call("{\"path\":\"a\\\"b\\nc\"}")));
    EXPECT_EQ(stub.requests().back().body, R"({"action":"block_file","value":"a\"b\nc"})");
    EXPECT_TRUE(rt.run(tools[3]->call("{\"domain\":\"e\\u0301\"}")));
    EXPECT_TRUE(rt.run(tools[3]->call(R"({"domain":"bücher.de"})")));
    EXPECT_EQ(stub.requests().back().body, R"({"action":"block_domain","value":"bücher.de"})");

    // Arguments that do not read: the hook is not asked, nothing is sent.
    const std::size_t sent = stub.request_count();
    EXPECT_EQ(rt.run(tools[0]->call(R"({"enabled":"true"})")).error(),
              "invalid type: string \"true\", expected a boolean at line 1 column 17");
    EXPECT_EQ(stub.request_count(), sent);

    // The real daemon refuses to block a path the agent needs; its explanation stays out.
    if (std::filesystem::exists(hv::test::daemon_binary())) {
        hv::test::ApiDaemon d;
        ASSERT_TRUE(d.start()) << d.log();
        auto real = std::make_shared<const Daemon>("http://127.0.0.1:" + std::to_string(d.port()), d.token(),
                                                   Daemon::Options{});
        BlockFile block(real);
        EXPECT_EQ(rt.run(block.call(R"({"path":"/"})")).error(), "daemon POST /api/v1/policy -> 400 Bad Request");
        // A mode the daemon does not know: its own 422, and its mode unchanged.
        SetNetworkMode mode(real);
        EXPECT_EQ(rt.run(mode.call(R"({"mode":"extreme"})")).error(),
                  "daemon POST /api/v1/network -> 422 Unprocessable Entity");
        EXPECT_EQ(json::Value::parse(d.call("GET", "/api/v1/network").body)["mode"], "low");
        std::lock_guard lock(g_mu);
        g_asked.pop_back();
        g_asked.pop_back();
    }

    std::lock_guard lock(g_mu);
    const std::vector<std::string> expected = {"set_enforce_mode false", "set_network_mode \"extreme\"",
                                               "block_file \"a\\\"b\\nc\"", "block_domain \"e\\u{301}\"",
                                               "block_domain \"bücher.de\""};
    EXPECT_EQ(g_asked, expected);
}

}  // namespace
}  // namespace hv::engineer
