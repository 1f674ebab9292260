// The real halvorin-daemon under slow clients of another uid that fill its HTTP API and its
// gateway: 1,100 and 300 connections that send the start of a request head and then a byte every
// 5 s, reconnecting at once whenever they are closed. Health requests and gateway requests, made
// by another uid and by the flood's own, are still answered, one after another, 20 times.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/api_daemon.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/slow_flood.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using hv::test::ApiDaemon;
using hv::test::SlowFlood;

// The daemon as root (the flood's uid is a foreign one) and as uid 65534 (the flood runs as the
// daemon's own uid).
class ListenerFlood : public ::testing::TestWithParam<bool> {};

TEST_P(ListenerFlood, HealthAndGatewayAnswerDuringASlowClientFlood) {
    if (!fs::exists(hv::test::daemon_binary())) GTEST_SKIP() << "halvorin-daemon is not built";
    if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the slow clients as another uid";
    const hv::test::ReservedPort gw_reserved, provider;
    const std::string gw = std::to_string(gw_reserved.port());
    ApiDaemon::Options opt;
    opt.drop_to_nobody = GetParam();
    // The provider's address refuses connections: the gateway answers 502 at once.
    opt.env = {{"HALVORIN_GATEWAY_ADDR", "127.0.0.1:" + gw},
               {"HALVORIN_OPENAI_URL", "https://" + provider.addr()}};
    ApiDaemon d(opt);
    ASSERT_TRUE(d.start()) << d.log();
    ASSERT_TRUE(d.wait_log("LLM Gateway listening (OpenAI-compatible proxy) addr=127.0.0.1:" + gw)) << d.log();
    const std::uint16_t api_port = d.port();
    const auto gw_port = static_cast<std::uint16_t>(std::stoi(gw));

    SlowFlood flood({{api_port, 1100}, {gw_port, 300}});
    ASSERT_TRUE(flood.wait_ready()) << flood.output();
    // Both caps are reached: the daemon keeps closing some of them, and each comes back at once.
    ASSERT_TRUE(flood.wait_closed(api_port, 100)) << flood.output();
    ASSERT_TRUE(flood.wait_closed(gw_port, 100)) << flood.output();
    EXPECT_TRUE(d.wait_log("HTTP API connection limit reached")) << d.log();
    EXPECT_TRUE(d.wait_log("LLM gateway connection limit reached")) << d.log();

    struct Ask {
        const char* what;
        std::string url;
        bool as_flood_uid;
        const char* status;
    };
    const std::string api = "http://127.0.0.1:" + std::to_string(api_port) + "/api/v1/health";
    const std::string gateway = "http://127.0.0.1:" + gw + "/v1/models";
    const std::vector<Ask> asks = {
        {"health, another uid", api, false, "200"},
        {"health, the flood's uid", api, true, "200"},
        {"gateway, another uid", gateway, false, "502"},
        {"gateway, the flood's uid", gateway, true, "502"},
    };
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int round = 0; round < 20; ++round) {
        for (const Ask& a : asks) {
            const std::string cmd = "curl -sS --max-time 10 -o /dev/null -w '%{http_code}' " + a.url;
            const auto t0 = std::chrono::steady_clock::now();
            const auto r = a.as_flood_uid ? hv::test::run_command_as_nobody(cmd) : hv::test::run_command(cmd);
            slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
            ASSERT_EQ(r.output, a.status) << a.what << ", round " << round;
        }
    }
    // The flood went on throughout.
    for (auto [port, count] : {std::pair{api_port, 1100}, std::pair{gw_port, 300}}) {
        const auto f = flood.figures(port);
        ASSERT_TRUE(f) << flood.output();
        EXPECT_EQ(f->held, count) << "port " << port;
    }
    EXPECT_TRUE(d.alive()) << d.exit_text();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
    RecordProperty("slowest_answer_ms", static_cast<int>(ms));
    std::printf("slowest of 80 answers during the flood: %lld ms\n", static_cast<long long>(ms));
}

INSTANTIATE_TEST_SUITE_P(DaemonUid, ListenerFlood, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AsNobody" : "AsRoot"; });

}  // namespace
