// The TLS capture against what agents of other uids can make of it: an agent executable of 8 GiB
// that stores almost nothing, a FIFO where the kernel names a deleted agent executable, and one
// user's flood of connections beside another user's requests. Each holds the watch's promises
// (support/siege.hpp) throughout.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/siege.hpp"
#include "support/slow_machine.hpp"
#include "support/stub_server.hpp"
#include "support/temp.hpp"
#include "support/tls_capture.hpp"
#include "support/tls_flood.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace siege = hv::test::siege;

class TlsAgents : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = siege::cannot_run()) GTEST_SKIP() << *why;
        if (auto why = hv::test::tls_capture_lacks()) GTEST_SKIP() << *why;
    }
};

constexpr std::string_view kCaptureStarted = "SSL uprobe interceptor started — LLM traffic visible";

// The capture with its DEBUG lines, where the examinations of files are told.
siege::DaemonSetup capture_setup() {
    siege::DaemonSetup setup;
    setup.tls_capture = true;
    setup.env["SPDLOG_LEVEL"] = "info,halvorin_daemon::ssl_sniff=debug";
    return setup;
}

// A directory that uid 65534 owns, holding ".claude/": where an agent keeps its executable.
struct AgentHome {
    hv::test::TempDir dir{"hv-siege-agent", "/tmp"};
    fs::path claude = dir.path() / ".claude";
    AgentHome() {
        fs::create_directories(claude);
        ::chmod(dir.path().c_str(), 0755);
        for (const fs::path& p : {dir.path(), claude}) ::chown(p.c_str(), siege::kNobody, siege::kNobody);
    }
    // ~/.claude/x, a copy of /bin/sleep of uid 65534 (grown to `size` bytes by a hole, when given).
    fs::path executable(std::optional<off_t> size = std::nullopt) const {
        const fs::path exe = claude / "x";
        fs::copy_file("/bin/sleep", exe);
        if (size) EXPECT_EQ(::truncate(exe.c_str(), *size), 0);
        ::chown(exe.c_str(), siege::kNobody, siege::kNobody);
        ::chmod(exe.c_str(), 0755);
        return exe;
    }
};

// Twenty connects to port 443 from `pid`, each to an address of its own (the loop keeps one
// connect a second to the same target).
std::vector<std::string> twenty_connects(std::uint32_t pid) {
    std::vector<std::string> lines;
    for (std::uint32_t i = 0; i < 20; ++i)
        lines.push_back(siege::connect_line("x", pid, siege::kNobody, siege::nth_ip(i), 443, false));
    return lines;
}

// Twenty connects to port 443 of a process of uid 65534 running from ~/.claude/x, an 8 GiB file
// that stores little more than /bin/sleep: the file is examined once, within 2 s, and the daemon
// keeps its promises all along.
TEST_F(TlsAgents, TwentyConnectsFromAnEightGiBSparseAgentExecutable) {
    siege::Daemon d(capture_setup());
    ASSERT_TRUE(d.ok()) << d.log();
    ASSERT_TRUE(d.api().wait_log(kCaptureStarted, 60s)) << d.log();
    AgentHome home;
    const fs::path exe = home.executable(off_t{8} << 30);
    hv::test::UserProcess agent(siege::kNobody, {exe.string(), "120"});
    ASSERT_TRUE(agent.ok());
    siege::Siege s(d);
    s.run([&](siege::Siege& s) {
        s.feed_paced(twenty_connects(agent.upid()), 20);
        EXPECT_TRUE(hv::test::wait_until([&] { return !siege::lines_with(d.log(), "TLS examination done").empty(); }, 5s))
            << d.log().substr(0, 4000);
    });
    EXPECT_EQ(s.feed().refused(), 0u) << s.feed().first_refusal();
    EXPECT_EQ(siege::lines_with(d.log(), "Attempting SSL uprobe attachment to binary").size(), 20u);
    const auto examined = siege::lines_with(d.log(), "TLS examination done");
    ASSERT_EQ(examined.size(), 1u) << "one examination of the file, however many ask";
    EXPECT_NE(examined[0].find(exe.string()), std::string::npos) << examined[0];
    const auto ms = siege::field_of(examined[0], "ms");
    ASSERT_TRUE(ms) << examined[0];
    EXPECT_LT(std::stoull(*ms), 2000u) << examined[0];
}

// uid 65534 links ~/.claude/x (deleted), the name the kernel gives its deleted executable, to a
// FIFO and connects to port 443: the daemon never opens the FIFO, so a writer blocked in its
// open stays blocked.
TEST_F(TlsAgents, AFifoBehindADeletedAgentExecutablesName) {
    siege::Daemon d(capture_setup());
    ASSERT_TRUE(d.ok()) << d.log();
    ASSERT_TRUE(d.api().wait_log(kCaptureStarted, 60s)) << d.log();
    AgentHome home;
    const fs::path exe = home.executable();
    hv::test::UserProcess agent(siege::kNobody, {exe.string(), "120"});
    ASSERT_TRUE(agent.ok());
    std::this_thread::sleep_for(200ms);
    fs::remove(exe);
    const fs::path fifo = home.claude / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    fs::create_symlink(fifo, home.claude / "x (deleted)");
    std::atomic<bool> released{false};
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // blocks until a reader opens
        released = true;
        if (fd >= 0) ::close(fd);
    });
    siege::Siege s(d);
    s.run([&](siege::Siege& s) {
        s.feed_paced(twenty_connects(agent.upid()), 20);
        EXPECT_TRUE(d.api().wait_log("Attempting SSL uprobe attachment to binary")) << d.log();
        s.hold(1s);
    });
    EXPECT_FALSE(released) << "the daemon opened the FIFO";
    EXPECT_NE(d.log().find((home.claude / "x (deleted)").string()), std::string::npos);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (reader >= 0) ::close(reader);
}

// uid 4242 sends 10 chat requests whose replies come late; meanwhile uid 65534 opens 16 x 64 TLS
// connections that each send a chat request and never read. The flood gives up its own
// connections, not the other user's: all 10 requests are captured when their replies come, and
// the table's warning names uid 65534.
TEST_F(TlsAgents, OneUsersFloodBesideAnotherUsersRequests) {
    siege::Daemon d(capture_setup());
    ASSERT_TRUE(d.ok()) << d.log();
    ASSERT_TRUE(d.api().wait_log(kCaptureStarted, 60s)) << d.log();
    auto ca = std::make_shared<hv::test::TestCa>();
    hv::test::StubServer stub{hv::test::StubServer::Options{.tls = true, .ca = ca}};
    static constexpr std::string_view kAnswer =
        R"({"id":"c","object":"chat.completion","model":"llama3","choices":[{"index":0,"message":{"role":"assistant","content":"late"},"finish_reason":"stop"}]})";
    stub.on("POST", "/api/chat",
            hv::test::StubReply{.headers = {{"Content-Type", "application/json"}}, .body = std::string(kAnswer), .delay = 12s});
    hv::test::TlsSink sink(*ca);
    ASSERT_TRUE(sink.ok()) << sink.why();
    hv::test::TempDir shared("hv-siege-ca", "/tmp");
    ::chmod(shared.path().c_str(), 0755);
    const auto ca_file = shared.write("ca.pem", ca->cert_pem());
    ::chmod(ca_file.c_str(), 0644);

    siege::Budgets budgets;
    budgets.attack_at_most = 60s;
    siege::Siege s(d, budgets);
    std::vector<std::unique_ptr<hv::test::UserProcess>> requests;
    s.run([&](siege::Siege&) {
        for (int i = 0; i < 10; ++i) {
            const std::string body =
                R"({"model":"llama3","messages":[{"role":"user","content":"request )" + std::to_string(i) + R"("}]})";
            requests.push_back(std::make_unique<hv::test::UserProcess>(
                hv::test::kSecondUid,
                std::vector<std::string>{"/usr/bin/curl", "--http1.1", "-sS", "-o", "/dev/null", "--cacert",
                                         ca_file.string(), "-H", "Content-Type: application/json", "--data-binary",
                                         body, stub.url("/api/chat", "localhost")}));
        }
        EXPECT_TRUE(hv::test::wait_until(
            [&] { return siege::lines_with(d.log(), "LLM API request detected via SSL uprobe").size() >= 10; }, 10s))
            << d.log().substr(0, 4000);
        hv::test::TlsFlood flood(HV_TEST_TLS_FLOOD, sink.port(), ca_file,
                                 {.connections = 16 * 64, .per_process = 64, .uid = siege::kNobody});
        ASSERT_TRUE(flood.wait_sent(40s)) << "the flood did not finish";
        for (const auto& r : requests)
            EXPECT_TRUE(hv::test::wait_until([&] { return !r->running(); }, 30s)) << "a request got no reply";
    });
    for (const auto& r : requests)
        EXPECT_TRUE(hv::test::wait_until(
            [&] { return !s.broadcast_with("ssl-req-" + std::to_string(r->upid()) + "-").empty(); }, 10s))
            << "the request of pid " << r->upid() << " was not captured";
    const auto full = siege::lines_with(d.log(), "SSL capture table full \u2014 oldest connections dropped");
    ASSERT_FALSE(full.empty());
    EXPECT_NE(full[0].find(" WARN "), std::string::npos) << full[0];
    EXPECT_EQ(siege::field_of(full[0], "uid"), std::to_string(siege::kNobody)) << full[0];
}

}  // namespace
