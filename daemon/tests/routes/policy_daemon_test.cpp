// The DLP switches and the gateway set-up of the real halvorin-daemon.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/api_daemon.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"

using namespace hv;

namespace {

namespace fs = std::filesystem;
using test::ApiDaemon;
using test::read_file;
using test::write_file;

constexpr const char* kEnvFile =
    "# Halvorin Security Gateway\n"
    "OPENAI_BASE_URL=http://127.0.0.1:7710/v1\n"
    "ANTHROPIC_BASE_URL=http://127.0.0.1:7710/v1\n"
    "OPENAI_API_BASE=http://127.0.0.1:7710/v1\n"
    "GEMINI_API_BASE=http://127.0.0.1:7710\n";
constexpr const char* kProfileFile =
    "#!/bin/sh\n"
    "# Halvorin Security Gateway\n"
    "set -a\n"
    ". /etc/halvorin/gateway-env 2>/dev/null\n"
    "set +a\n";

std::unique_ptr<ApiDaemon> start_daemon(ApiDaemon::Options opt) {
    if (!fs::exists(test::daemon_binary())) return nullptr;
    auto d = std::make_unique<ApiDaemon>(std::move(opt));
    EXPECT_TRUE(d->start()) << d->log();
    return d;
}

unsigned owner_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : ~0u;
}

TEST(PolicyDaemon, DlpConfigShowsTheConfiguredSwitches) {
    auto d = start_daemon({.config = "\n[dlp.pii]\nemail = false\naction = \"redact\"\n"});
    if (!d) GTEST_SKIP() << "halvorin-daemon is not built";
    auto r = d->call("GET", "/api/v1/dlp/config");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body,
              R"({"pii":{"ssn":true,"credit_card":true,"email":false,"phone":true,"ip_address":false},"pii_action":"redact"})");
}

TEST(PolicyDaemon, GatewaySetupWritesBothFilesForOneAgent) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a home to uid 65534";
    const mode_t old_umask = ::umask(0);
    auto d = start_daemon({.drop_to_nobody = false});
    ::umask(old_umask);
    if (!d) GTEST_SKIP() << "halvorin-daemon is not built";
    const fs::path root = d->root();
    fs::create_directories(root / "etc/halvorin");
    fs::create_directories(root / "etc/profile.d");
    for (const char* dir : {"etc", "etc/halvorin", "etc/profile.d"}) ::chmod((root / dir).c_str(), 0755);
    // alice (uid 65534) runs claude and has a .bashrc; bob's .bashrc is a link to a root file.
    const fs::path alice = root / "home/alice", bob = root / "home/bob";
    fs::create_directories(alice / ".claude");
    write_file(alice / ".bashrc", "alias ll='ls -l'\n");
    for (const fs::path& p : {alice, alice / ".claude", alice / ".bashrc"}) ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
    fs::create_directories(bob);
    write_file(root / "precious", "root only\n");
    fs::create_symlink(root / "precious", bob / ".bashrc");

    auto r = d->call("POST", "/api/v1/gateway/setup");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body,
              R"({"results":[{"agent":"claude","found":true,"configured":true,"method":"env_var","detail":"ANTHROPIC_BASE_URL set in shell profile"}],"found":1,"configured":1,"gateway_url":"http://127.0.0.1:7710/v1"})");
    EXPECT_EQ(read_file(root / "etc/halvorin/gateway-env"), kEnvFile);
    EXPECT_EQ(read_file(root / "etc/profile.d/halvorin-gateway.sh"), kProfileFile);
    EXPECT_EQ(test::mode_of(root / "etc/halvorin/gateway-env"), 0644u);
    EXPECT_EQ(test::mode_of(root / "etc/profile.d/halvorin-gateway.sh"), 0644u);
    EXPECT_TRUE(d->wait_log("Gateway env vars written to /etc/halvorin/gateway-env")) << d->log();
    EXPECT_TRUE(d->wait_log("Gateway agent auto-configuration complete found=1 configured=1")) << d->log();
    EXPECT_EQ(owner_of(alice / ".bashrc"), 65534u);
    EXPECT_TRUE(read_file(alice / ".bashrc").starts_with("alias ll='ls -l'\n\n# Halvorin Security Gateway\n"));
    EXPECT_EQ(read_file(root / "precious"), "root only\n");
    EXPECT_TRUE(fs::is_symlink(bob / ".bashrc"));

    // A second call gives the same files byte for byte.
    EXPECT_EQ(d->call("POST", "/api/v1/gateway/setup").status, 200u);
    EXPECT_EQ(read_file(root / "etc/halvorin/gateway-env"), kEnvFile);
    EXPECT_EQ(read_file(root / "etc/profile.d/halvorin-gateway.sh"), kProfileFile);
}

TEST(PolicyDaemon, GatewaySetupWithNoAgentWritesNothing) {
    auto d = start_daemon({});
    if (!d) GTEST_SKIP() << "halvorin-daemon is not built";
    const fs::path root = d->root();
    fs::create_directories(root / "etc/halvorin");
    fs::create_directories(root / "etc/profile.d");
    auto r = d->call("POST", "/api/v1/gateway/setup");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"results":[],"found":0,"configured":0,"gateway_url":"http://127.0.0.1:7710/v1"})");
    EXPECT_TRUE(d->wait_log("Gateway agent auto-configuration complete found=0 configured=0")) << d->log();
    EXPECT_FALSE(fs::exists(root / "etc/halvorin/gateway-env"));
    EXPECT_FALSE(fs::exists(root / "etc/profile.d/halvorin-gateway.sh"));
}

}  // namespace
