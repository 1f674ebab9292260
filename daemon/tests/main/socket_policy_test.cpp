// The socket server as start-up binds it: "update_policy" reaches the daemon's ACL engine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/log.hpp"
#include "ipc/server.hpp"
#include "main/socket_server.hpp"
#include "policy/acl.hpp"
#include "policy/network.hpp"
#include "support/net.hpp"
#include "support/temp.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace hv;

using test::unix_ask;

TEST(SocketServer, UpdatePolicyChangesTheAclOnce) {
    test::TempDir tmp("hv-socket-policy");
    const fs::path dir = tmp.path();
    test::EnvGuard root("HALVORIN_TEST_ROOT", (dir / "root").string());
    log::Capture cap(true);

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    asio::thread_pool pool(1);
    std::thread runner([&] { io.run(); });

    auto acl = std::make_shared<policy::AclEngine>(true);
    policy::SkillPolicy p;
    p.skill = "s";
    p.network.deny = {"other.example"};
    acl->insert_policy("tool", p);
    const fs::path sock = dir / "run" / "daemon.sock";
    auto bound = daemon::bind_socket_server(io.get_executor(), pool.get_executor(), sock,
                                            std::make_shared<policy::NetworkPolicy>(), acl, nullptr);
    ASSERT_TRUE(bound) << bound.error().to_string();

    const std::string block = "{\"type\":\"update_policy\",\"action\":\"block_domain\",\"value\":\"evil.example\"}\n";
    EXPECT_EQ(unix_ask(sock, block), R"({"type":"ok"})");
    EXPECT_EQ(unix_ask(sock, block), R"({"type":"ok"})");
    EXPECT_EQ(unix_ask(sock, "{\"type\":\"update_policy\",\"action\":\"set_enforce\",\"value\":false}\n"), R"({"type":"ok"})");
    EXPECT_EQ(unix_ask(sock, "{\"type\":\"update_policy\",\"action\":\"nope\"}\n"),
              R"({"type":"error","message":"Unknown action: nope"})");
    acl->read([](const policy::AclEngine::Policies& ps, bool enforce) {
        EXPECT_EQ(ps.at("tool").network.deny.texts(), (std::vector<std::string>{"other.example", "evil.example"}));
        EXPECT_FALSE(enforce);
    });

    bound->ipc->stop();
    work.reset();
    io.stop();
    runner.join();
    pool.join();
}

}  // namespace
