#include <gtest/gtest.h>

#include <map>

#include "common/log.hpp"
#include "main/socket_path.hpp"

using namespace hv;

namespace {
daemon::GetEnv env_of(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}
}  // namespace

TEST(SocketPath, DevSockFollowsRuntimeDirThenTemp) {
    struct Case {
        std::map<std::string, std::string> env;
        const char* expected;
    } cases[] = {
        {{{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"TMPDIR", "/t"}}, "/run/user/1000/halvorin/daemon.sock"},
        {{{"XDG_RUNTIME_DIR", ""}}, "halvorin/daemon.sock"},  // empty is taken as it is: relative
        {{{"XDG_RUNTIME_DIR", "/run/\xff"}, {"TMPDIR", "/t"}}, "/t/halvorin/daemon.sock"},  // not UTF-8
        {{{"TMPDIR", "/var/tmp"}}, "/var/tmp/halvorin/daemon.sock"},
        {{}, "/tmp/halvorin/daemon.sock"},
    };
    for (auto& c : cases) EXPECT_EQ(daemon::dev_sock(env_of(c.env)).string(), c.expected);
}

TEST(SocketPath, ConfiguredPathWinsForEveryUserWithoutAWarning) {
    log::Capture cap(true);
    auto env = env_of({{"XDG_RUNTIME_DIR", "/run/user/1"}});
    EXPECT_EQ(daemon::choose_socket_path(std::string("/srv/hv.sock"), 0, env), "/srv/hv.sock");
    EXPECT_EQ(daemon::choose_socket_path(std::string("rel.sock"), 1000, env), "rel.sock");
    EXPECT_TRUE(cap.records().empty());
}

TEST(SocketPath, RootUsesTheSystemPathAndOthersWarn) {
    log::Capture cap(true);
    auto env = env_of({{"XDG_RUNTIME_DIR", "/run/user/1"}});
    EXPECT_EQ(daemon::choose_socket_path(std::nullopt, 0, env).string(), "/var/run/halvorin/daemon.sock");
    EXPECT_TRUE(cap.records().empty());
    EXPECT_EQ(daemon::choose_socket_path(std::nullopt, 1000, env).string(), "/run/user/1/halvorin/daemon.sock");
    auto w = cap.find("Running as non-root — using dev socket path");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].level, log::Level::Warn);
}
