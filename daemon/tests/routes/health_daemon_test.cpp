// The health and status routes of the real halvorin-daemon: the public answers without a token,
// the component report of an ordinary and a root daemon, a store on its temporary fallback, the
// engine owner check against a listener the test opens, and the disabled maintenance services.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/json.hpp"
#include "support/api_daemon.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

using namespace hv;
namespace fs = std::filesystem;

namespace {

json::Value health_json(const test::HttpResponse& r) { return json::Value::parse(r.body); }

test::HttpResponse health_no_token(const test::ApiDaemon& d, std::string_view target) {
    auto r = test::http_request(d.port(), "GET", target);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : test::HttpResponse{};
}

json::Value health_entry_of(const json::Value& report, std::string_view id) {
    for (const auto& e : report["components"])
        if (e["id"] == id) return e;
    return {};
}

// A loopback listener of the test's own (never accepts; connections wait in its backlog).
struct HealthTestListener {
    int fd = -1;
    std::uint16_t port = 0;
    HealthTestListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0) {
            socklen_t len = sizeof a;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin_port);
        }
    }
    ~HealthTestListener() { ::close(fd); }
};

bool health_port_in_use(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return up;
}

class HealthDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(test::daemon_binary())) GTEST_SKIP() << "halvorin-daemon is not built";
    }
    std::unique_ptr<test::ApiDaemon> start(test::ApiDaemon::Options o) {
        auto d = std::make_unique<test::ApiDaemon>(std::move(o));
        EXPECT_TRUE(d->start()) << d->log();
        return d;
    }
};

TEST_F(HealthDaemon, OrdinaryDaemonWithoutToken) {
    test::ApiDaemon::Options o;  // as nobody when the test runs as root
    o.config = "[gateway]\nenabled = true\n";
    auto d = start(o);
    EXPECT_EQ(health_no_token(*d, "/api/v1/health").body,
              R"({"ok":true,"version":"0.1.0","ebpf_active":false,"kernel_monitoring":"inactive"})");
    EXPECT_EQ(health_no_token(*d, "/api/v1/health?x=1").status, 200u);

    ASSERT_TRUE(d->wait_log("LLM Gateway listening"));
    auto r = health_no_token(*d, "/api/v1/health/components");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto report = health_json(r);
    EXPECT_EQ(report["status"], "critical");
    EXPECT_EQ(health_entry_of(report, "daemon")["status"], "ok") << r.body;
    EXPECT_EQ(health_entry_of(report, "daemon")["detail"], "API responding");
    EXPECT_EQ(health_entry_of(report, "ebpf")["detail"], "not attached — enforcement OFF");
    EXPECT_EQ(health_entry_of(report, "tls")["detail"], "no uprobes — DLP/exfil detection OFF");
    if (!health_port_in_use(8081)) {
        EXPECT_EQ(health_entry_of(report, "engine")["detail"], "not reachable at 127.0.0.1:8081 — start llama-server");
    }

    // The token routes: refused without one, answered with the read-only one.
    EXPECT_EQ(health_no_token(*d, "/api/v1/status").status, 401u);
    EXPECT_EQ(health_no_token(*d, "/api/v1/health/detailed").status, 401u);
    const auto ro = d->read_only_token();
    ASSERT_FALSE(ro.empty());
    test::Headers h{{"Authorization", "Bearer " + ro}};
    auto status = test::http_request(d->port(), "GET", "/api/v1/status", h);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200u);
    auto s = health_json(*status);
    EXPECT_EQ(s["connected"], false);
    EXPECT_EQ(s["active_sessions"], 0);
    EXPECT_EQ(s["waiting_approval"], 0);
    auto detailed = test::http_request(d->port(), "GET", "/api/v1/health/detailed", h);
    ASSERT_TRUE(detailed);
    auto v = health_json(*detailed);
    EXPECT_EQ(v["cloud_sync"].dump(), R"({"enabled":false})");
    EXPECT_EQ(v["update"].dump(), R"({"enabled":false})");
    EXPECT_EQ(v["auth_active"], true);
    EXPECT_EQ(health_json(d->call("GET", "/api/v1/cloud-sync/status")).dump(),
              R"({"enabled":false,"message":"Cloud sync not configured"})");
}

TEST_F(HealthDaemon, SessionStoreOnItsFallback) {
    test::ApiDaemon::Options o;
    o.config = "[gateway]\nenabled = true\n";
    // A symbolic link where the private store directory belongs is refused: the temporary store.
    o.before_start = [](const fs::path& dir) { fs::create_directory_symlink("/tmp", dir / "halvorin-sessions"); };
    auto d = start(o);
    ASSERT_TRUE(d->wait_log("LLM Gateway listening"));
    auto report = health_json(health_no_token(*d, "/api/v1/health/components"));
    EXPECT_EQ(health_entry_of(report, "daemon")["status"], "warning") << d->log();
    EXPECT_EQ(health_entry_of(report, "daemon")["detail"], "session store on temporary fallback");
}

TEST_F(HealthDaemon, EngineOwnerFromTheTestsListener) {
    if (::geteuid() != 0) GTEST_SKIP() << "the listener must be root's";
    HealthTestListener l;
    ASSERT_NE(l.port, 0);
    test::ApiDaemon::Options o;
    o.real_proc = true;
    o.env["HV_LLAMA_URL"] = "http://127.0.0.1:" + std::to_string(l.port) + "/v1";
    o.before_start = [](const fs::path& dir) {
        fs::create_directories(dir / "root/etc");
        test::write_file(dir / "root/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    };
    auto d = start(o);
    auto engine = health_entry_of(health_json(health_no_token(*d, "/api/v1/health/components")), "engine");
    EXPECT_EQ(engine["status"], "ok");
    EXPECT_EQ(engine["detail"], "ready (served by root (uid 0))");

    o.env["HV_ENGINE_EXPECTED_UID"] = "1000";
    d.reset();
    auto e = start(o);
    auto warned = health_entry_of(health_json(health_no_token(*e, "/api/v1/health/components")), "engine");
    EXPECT_EQ(warned["status"], "warning");
    EXPECT_EQ(warned["detail"],
              "engine port served by root (uid 0), expected uid 1000 — possible endpoint impersonation");
}

TEST_F(HealthDaemon, RootDaemonWithoutLsmIsCritical) {
    if (::geteuid() != 0) GTEST_SKIP() << "the kernel programs load only as root";
    test::ApiDaemon::Options o;
    o.drop_to_nobody = false;
    auto d = start(o);
    // Once the loader has had its go, the kernel programs that run are in the report.
    d->wait_log("eBPF", std::chrono::seconds(10));
    auto report = health_json(health_no_token(*d, "/api/v1/health/components"));
    const auto ebpf = health_entry_of(report, "ebpf");
    if (ebpf["status"] == "ok") GTEST_SKIP() << "this kernel attached every LSM program";
    EXPECT_EQ(report["status"], "critical");
    EXPECT_EQ(ebpf["status"], "down") << ebpf.dump();
    EXPECT_EQ(ebpf["detail"], "not attached — enforcement OFF");
}

TEST_F(HealthDaemon, CloudSyncConfiguredButNeverAccepted) {
    test::ApiDaemon::Options o;
    o.config = "[cloud_sync]\nenabled = true\n[console]\nurl = \"https://127.0.0.1:1\"\nregistration_token = \"t\"\n";
    auto d = start(o);
    EXPECT_EQ(health_json(d->call("GET", "/api/v1/cloud-sync/status")).dump(),
              R"({"enabled":true,"connected":false,"last_sync":null,"events_synced":0,"events_pending":0,)"
              R"("last_error":null,"console_url":"https://127.0.0.1:1"})");
    auto v = health_json(d->call("GET", "/api/v1/health/detailed"));
    EXPECT_EQ(v["cloud_sync"].dump(), R"({"enabled":true,"connected":false,"events_synced":0,"events_pending":0})");
}

}  // namespace
