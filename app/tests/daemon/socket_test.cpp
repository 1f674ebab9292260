// The socket side of the daemon access: which path is used, and one request line each way.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <filesystem>

#include "daemon/access.hpp"
#include "socket_peer.hpp"
#include "support/temp.hpp"

namespace {

using hv::app::daemon::daemon_request;
using hv::app::daemon::socket_path;
using hv::app::test::SocketPeer;
using hv::test::EnvGuard;
using hv::test::TempDir;

TEST(SocketPath, SystemSocketOnlyWhenItAnswers) {
    TempDir root("hv-app-sockroot");
    TempDir runtime("hv-app-sockrt");
    EnvGuard r("HALVORIN_TEST_ROOT", root.path().string());
    EnvGuard tmp("TMPDIR", runtime.path().string());
    {
        EnvGuard x("XDG_RUNTIME_DIR", std::nullopt);
        EXPECT_EQ(socket_path(), "/tmp/halvorin/daemon.sock");
    }
    EnvGuard x("XDG_RUNTIME_DIR", runtime.path().string());
    const std::string fallback = (runtime.path() / "halvorin/daemon.sock").string();
    EXPECT_EQ(socket_path(), fallback);

    const auto system = root.path() / "var/run/halvorin/daemon.sock";
    {
        SocketPeer peer(system, [](int) {});
        ASSERT_TRUE(peer.listening());
        EXPECT_EQ(socket_path(), system.string());
    }
    // A socket file nobody listens on is passed over.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, system.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    EXPECT_TRUE(std::filesystem::exists(system));
    EXPECT_EQ(socket_path(), fallback);
}

TEST(DaemonRequest, OneLineEachWay) {
    TempDir root("hv-app-sockroot");
    TempDir runtime("hv-app-sockrt");
    EnvGuard r("HALVORIN_TEST_ROOT", root.path().string());
    EnvGuard x("XDG_RUNTIME_DIR", runtime.path().string());
    std::string got;
    std::atomic<int> mode{0};
    SocketPeer peer(runtime.path() / "halvorin/daemon.sock", [&](int fd) {
        got = SocketPeer::read_line(fd);
        if (mode == 0) SocketPeer::write_all(fd, "{\"type\":\"skill_scan\",\"payload\":{\"b\":1,\"a\":2}}\r\nmore\n");
        if (mode == 1) SocketPeer::write_all(fd, "not json\n");
        if (mode == 2) SocketPeer::write_all(fd, "\"\xff\"\n");
        if (mode == 4) std::this_thread::sleep_for(std::chrono::milliseconds(5600));
    });
    ASSERT_TRUE(peer.listening());
    auto v = daemon_request(hv::json::Value::parse(R"({"type":"scan_skills_auto"})"));
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(hv::json::dump(*v), R"({"payload":{"a":2,"b":1},"type":"skill_scan"})");
    EXPECT_EQ(got, R"({"type":"scan_skills_auto"})");
    for (int m : {1, 2, 3}) {
        mode = m;
        auto bad = daemon_request(hv::json::Value::parse(R"({"type":"get_status"})"));
        EXPECT_FALSE(bad) << m;
    }
    // A daemon that never answers: the read gives up after 5 s.
    mode = 4;
    auto silent = daemon_request(hv::json::Value::parse(R"({"type":"get_status"})"));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "Resource temporarily unavailable (os error 11)");
}

}  // namespace
