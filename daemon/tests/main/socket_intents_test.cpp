// The socket server as start-up binds it: "record_intent" reaches the daemon's intent-diff engine,
// and an intent whose time does not parse never covers an event.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "analyzer/intent_diff.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "ipc/server.hpp"
#include "main/socket_server.hpp"
#include "policy/network.hpp"
#include "support/net.hpp"
#include "support/temp.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace hv;

TEST(SocketServer, RecordIntentReachesTheIntentDiffEngine) {
    test::TempDir tmp("hv-socket-intents");
    const fs::path dir = tmp.path();
    test::EnvGuard root("HALVORIN_TEST_ROOT", (dir / "root").string());
    log::Capture cap(true);

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    asio::thread_pool pool(1);
    std::thread runner([&] { io.run(); });

    const fs::path sock = dir / "run" / "daemon.sock";
    auto bound = daemon::bind_socket_server(io.get_executor(), pool.get_executor(), sock,
                                            std::make_shared<policy::NetworkPolicy>(), nullptr, nullptr);
    ASSERT_TRUE(bound) << bound.error().to_string();

    const std::string now = time::format_z(time::now());
    EXPECT_EQ(test::unix_ask(sock, "{\"type\":\"record_intent\",\"record\":{\"session_id\":\"s1\",\"tool_name\":\"read\","
                                   "\"intent\":\"network_request\",\"risk_level\":\"low\",\"timestamp\":\"yesterday\",\"allowed\":true}}\n"),
              R"({"type":"ok"})");
    EXPECT_EQ(test::unix_ask(sock, "{\"type\":\"record_intent\",\"record\":[\"s2\",\"sh\",\"shell_execution\",\"high\",\"" + now +
                                   "\",false]}\n"),
              R"({"type":"ok"})");

    const auto intents = bound->intent_diff->intents();
    ASSERT_EQ(intents.size(), 2u);
    EXPECT_EQ(intents[0], (analyzer::IntentRecord{"s1", "read", "network_request", "low", "yesterday", true}));
    EXPECT_EQ(intents[1], (analyzer::IntentRecord{"s2", "sh", "shell_execution", "high", now, false}));

    SecurityEvent exec;
    exec.kind = EventKind::ProcessExec;
    exec.target = "/usr/bin/make";
    exec.timestamp = time::now();
    EXPECT_FALSE(bound->intent_diff->check_event(exec, "s1"));  // the fresh shell_execution covers it
    SecurityEvent send = exec;
    send.kind = EventKind::NetworkSend;
    send.target = "203.0.113.9:443";
    auto diff = bound->intent_diff->check_event(send, "s1");  // network_request's time does not parse
    EXPECT_TRUE(diff);
    if (diff) {
        EXPECT_EQ(diff->declared_intent, "shell_execution");
        EXPECT_EQ(diff->session_id, "s1");
        EXPECT_EQ(diff->observed_behavior, "network_request");
    }

    bound->ipc->stop();
    work.reset();
    io.stop();
    runner.join();
    pool.join();
}

}  // namespace
