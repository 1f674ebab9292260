// The component health report: the fixed entries, the overall rank, the engine URL, the
// listening-socket owner in /proc/net/tcp{,6} and /etc/passwd, and the probe against real
// loopback listeners opened by the test.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "health/health.hpp"
#include "support/runtime.hpp"
#include "support/temp.hpp"

namespace hv::test {
namespace {

using health::EngineTarget;

// A listening TCP socket on 127.0.0.1 (ephemeral port) that never accepts: connections complete
// in its backlog, where the test can count them.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 64), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    // How many connections are waiting in the backlog (accepted and closed here).
    int drain() {
        int n = 0;
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) break;
            ::close(c);
            ++n;
        }
        return n;
    }
    void set_nonblocking() {
        const int flags = ::fcntl(fd_, F_GETFL);
        ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port nothing listens on: bound, then let go.
std::uint16_t closed_port() {
    Listener l;
    return l.port();
}

std::string hex4(std::uint16_t port) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", port);
    return buf;
}

// One /proc/net/tcp row: local address, state and uid; 9 fields and `extra` more.
std::string tcp_row(std::string_view local, std::string_view state, std::string_view uid, int extra = 7) {
    std::string row = "   0: " + std::string(local) + " 00000000:0000 " + std::string(state) +
                      " 00000000:00000000 00:00000000 00000000 " + std::string(uid) + "        0";
    for (int i = 0; i < extra; ++i) row += " 1";
    return row;
}

constexpr std::string_view kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

TEST(HealthEntries, FixedEntriesAndTheirTexts) {
    health::DaemonFacts fine;
    EXPECT_EQ(health::daemon_entry(fine).dump(),
              R"({"id":"daemon","label":"Security daemon","critical":true,"status":"ok","detail":"API responding"})");

    struct Case {
        health::DaemonFacts facts;
        std::string status, detail;
    };
    const Case cases[] = {
        {{{"session"}, {}, std::nullopt}, "down", "store unavailable: session"},
        {{{"timeline", "audit"}, {"session"}, "gateway not listening on 127.0.0.1:7710"},
         "down",
         "store unavailable: timeline, audit"},
        {{{}, {"session"}, std::nullopt}, "warning", "session store on temporary fallback"},
        {{{}, {"timeline", "audit"}, "forward proxy not listening on 127.0.0.1:7710"},
         "warning",
         "timeline store on temporary fallback; audit store on temporary fallback; forward proxy not listening on "
         "127.0.0.1:7710"},
        {{{}, {}, std::nullopt, 2}, "degraded", "2 audit entries held in memory until the audit store takes writes"},
        {{{}, {"audit"}, std::nullopt, 1},
         "degraded",
         "1 audit entries held in memory until the audit store takes writes; audit store on temporary fallback"},
        {{{"audit"}, {}, std::nullopt, 1}, "down", "store unavailable: audit"},
        {{{}, {}, std::nullopt, 0, {"timeline", "session"}},
         "degraded",
         "timeline store writes failing — entries not stored; session store writes failing — entries not stored"},
        {{{}, {"audit"}, std::nullopt, 3, {"session"}},
         "degraded",
         "3 audit entries held in memory until the audit store takes writes; session store writes failing — entries "
         "not stored; audit store on temporary fallback"},
    };
    for (const auto& c : cases) {
        auto e = health::daemon_entry(c.facts);
        EXPECT_EQ(e["status"], c.status) << c.detail;
        EXPECT_EQ(e["detail"], c.detail);
    }

    EXPECT_EQ(health::ebpf_entry(true, {14, 14}).dump(),
              R"j({"id":"ebpf","label":"Kernel enforcement (eBPF/LSM)","critical":true,"status":"ok","detail":"LSM hooks attached"})j");
    EXPECT_EQ(health::ebpf_entry(true, {3, 14})["detail"], "3 of 14 LSM hooks attached — enforcement DEGRADED");
    EXPECT_EQ(health::ebpf_entry(true, {3, 14})["status"], "warning");
    for (auto e : {health::ebpf_entry(true, {0, 14}), health::ebpf_entry(false, {14, 14})}) {
        EXPECT_EQ(e["status"], "down");
        EXPECT_EQ(e["detail"], "not attached — enforcement OFF");
    }
    // Kernel records lost to a full event queue over the last 10 s: degraded with the count; a
    // kernel entry that is down stays down and says it too.
    struct DropCase {
        bool started;
        health::LsmCoverage lsm;
        std::string status, detail;
    };
    const std::vector<DropCase> drops = {
        {true, {14, 14}, "degraded", "LSM hooks attached — 7 kernel events dropped in the last 10 s (event queue full)"},
        {true, {3, 14}, "degraded",
         "3 of 14 LSM hooks attached — enforcement DEGRADED — 7 kernel events dropped in the last 10 s (event queue full)"},
        {false, {14, 14}, "down", "not attached — enforcement OFF — 7 kernel events dropped in the last 10 s (event queue full)"},
    };
    for (const auto& c : drops) {
        const auto e = health::ebpf_entry(c.started, c.lsm, 7);
        EXPECT_EQ(e["status"], c.status) << c.detail;
        EXPECT_EQ(e["detail"], c.detail);
    }
    EXPECT_EQ(health::ebpf_entry(true, {14, 14}, 0)["status"], "ok");

    EXPECT_EQ(health::tls_entry(3).dump(),
              R"j({"id":"tls","label":"TLS inspection (DLP)","critical":false,"status":"ok","detail":"3 uprobes attached"})j");
    EXPECT_EQ(health::tls_entry(0)["detail"], "no uprobes — DLP/exfil detection OFF");
    EXPECT_EQ(health::tls_entry(0)["status"], "down");
    // Capture records lost in the last period: degraded, with the count.
    EXPECT_EQ(health::tls_entry(4, 10'300).dump(),
              R"j({"id":"tls","label":"TLS inspection (DLP)","critical":false,"status":"degraded","detail":"4 uprobes attached — 10300 capture records lost in the last 30 s (ring buffer full or plaintext unreadable)"})j");
    EXPECT_EQ(health::tls_entry(4, 0)["status"], "ok");
    EXPECT_EQ(health::tls_entry(0, 5)["status"], "down");
}

TEST(HealthEntries, OverallStatusTakesTheHighestRank) {
    auto list = [](std::initializer_list<json::Value> v) {
        json::Value a = json::Value::array();
        for (const auto& e : v) a.push_back(e);
        return a;
    };
    auto entry = [](json::Value status, json::Value critical) {
        json::Value e = json::Value::object();
        e["status"] = std::move(status);
        e["critical"] = std::move(critical);
        return e;
    };
    EXPECT_EQ(health::overall_status(list({})), "ok");
    EXPECT_EQ(health::overall_status(list({entry("ok", true), entry("down", false)})), "warning");
    EXPECT_EQ(health::overall_status(list({entry("down", true), entry("warning", false)})), "critical");
    EXPECT_EQ(health::overall_status(list({entry("warning", false), entry("down", true), entry("ok", false)})),
              "critical");
    // A degraded component needs attention.
    EXPECT_EQ(health::overall_status(list({entry("ok", true), entry("degraded", false)})), "warning");
    // A critical flag that is not the boolean true counts as not critical.
    EXPECT_EQ(health::overall_status(list({entry("down", "true"), entry("down", 1)})), "warning");
    // A status that is missing or not text contributes ok.
    EXPECT_EQ(health::overall_status(list({entry(nullptr, true), entry(3, true), entry("DOWN", true)})), "ok");
}

TEST(EngineTargetTest, UrlToEndpoint) {
    struct Case {
        std::optional<std::string> url;
        std::string endpoint;
        bool loopback;
    };
    const Case cases[] = {
        {std::nullopt, "127.0.0.1:8081", true},
        {"http://127.0.0.1", "127.0.0.1:8081", true},
        {"http://example.com/v1", "127.0.0.1:8081", true},  // no port: the host goes too
        {"http://localhost:9000/v1", "localhost:9000", true},
        {"https://[::1]:8081/v1", "[::1]:8081", false},
        {"http://::1:8081", "::1:8081", true},
        {"http://10.0.0.5:8081/v1/x:9", "10.0.0.5:8081", false},
        {"http://:", "127.0.0.1:8081", true},
        {"http://:8081", ":8081", false},
        {"[::1", "[::1", false},  // host "[:", port 1
        {"http://h:65536", "127.0.0.1:8081", true},
        {"http://h:65535", "h:65535", false},
        {"http://h:+80", "h:80", false},
        {"http://h:8o", "127.0.0.1:8081", true},
        {"HTTP://h:80", "127.0.0.1:8081", true},  // the scheme is case-sensitive: "HTTP:" is the host text
        {"http://https://h:1", "127.0.0.1:8081", true},
        {"", "127.0.0.1:8081", true},
    };
    for (const auto& c : cases) {
        const EngineTarget t = health::engine_target(c.url);
        EXPECT_EQ(t.endpoint, c.endpoint) << c.url.value_or("<unset>");
        EXPECT_EQ(t.loopback, c.loopback) << c.url.value_or("<unset>");
    }
    // A URL of 1 MiB stays one host text.
    const std::string big = "http://" + std::string(1 << 20, 'a') + ":80/v1";
    EXPECT_EQ(health::engine_target(big).endpoint.size(), (1u << 20) + 3);
}

TEST(EngineOwner, ListeningRowsAndPasswd) {
    const std::string port = hex4(8081);
    EXPECT_EQ(port, "1F91");
    struct Case {
        std::string rows;
        std::optional<std::uint32_t> uid;
    };
    const Case cases[] = {
        {tcp_row("0100007F:1F91", "0A", "1000"), 1000},
        {tcp_row("0100007F:1f91", "0A", "1000"), 1000},  // compared in upper case
        {tcp_row("00000000000000000000000001000000:1F91", "0A", "7"), 7},
        {tcp_row("0100007F:1F91", "01", "1000"), std::nullopt},  // not listening
        {tcp_row("0100007F:1F92", "0A", "1000"), std::nullopt},
        {tcp_row("0A0B0C0D:1F91", "0A", "1000"), 1000},  // any bound address: only the port is compared
        {tcp_row("0100007F:1F91", "0A", "1000", 0), std::nullopt},  // 9 fields
        {tcp_row("0100007F:1F91", "0A", "1000", 1), 1000},            // 10 fields
        {tcp_row("0100007F:1F91", "0A", "1e3") + "\n" + tcp_row("0100007F:1F91", "0A", "42"), 42},
        {tcp_row("0100007F:1F91", "0A", "+5") + "\r", 5},
        {tcp_row("0100007F:1F91", "0A", "4294967296"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(health::listening_owner(std::string(kHeader) + c.rows, 8081), c.uid) << c.rows;
    // The header line is never a row.
    EXPECT_EQ(health::listening_owner(tcp_row("0100007F:1F91", "0A", "9"), 8081), std::nullopt);

    const std::string passwd = "root:x:0:0:root:/root:/bin/sh\r\nbroken\nalice:x:1000:1000::/home/alice:/bin/sh\n"
                               "bob:x:1000:1000::/home/bob:/bin/sh";
    EXPECT_EQ(health::owner_text(passwd, 1000), "alice (uid 1000)");
    EXPECT_EQ(health::owner_text(passwd, 0), "root (uid 0)");
    EXPECT_EQ(health::owner_text(passwd, 4242), "uid 4242");
    EXPECT_EQ(health::owner_text(std::nullopt, 4242), "uid 4242");

    EXPECT_EQ(health::parse_u32("+17"), 17u);
    EXPECT_EQ(health::parse_u32(" 17"), std::nullopt);
    EXPECT_EQ(health::parse_u32("+"), std::nullopt);
    EXPECT_EQ(health::parse_u32("4294967295"), 4294967295u);
    EXPECT_EQ(health::parse_u16("65536"), std::nullopt);
}

class EngineProbeTest : public ::testing::Test {
protected:
    json::Value probe() { return rt_.run(health::engine_health(rt_.blocking())); }

    TestRuntime rt_{1, 2};
};

TEST_F(EngineProbeTest, NothingListeningIsDown) {
    FakeRoot root;
    const auto port = closed_port();
    EnvGuard url("HV_LLAMA_URL", "http://127.0.0.1:" + std::to_string(port) + "/v1");
    auto e = probe();
    EXPECT_EQ(e["id"], "engine");
    EXPECT_EQ(e["label"], "On-device AI engine");
    EXPECT_EQ(e["critical"], false);
    EXPECT_EQ(e["status"], "down");
    EXPECT_EQ(e["detail"], "not reachable at 127.0.0.1:" + std::to_string(port) + " — start llama-server");

    // An empty host resolves to nothing (no name lookup leaves the machine).
    EnvGuard bad("HV_LLAMA_URL", "http://:8081/v1");
    EXPECT_EQ(probe()["detail"], "not reachable at :8081 — start llama-server");
}

TEST_F(EngineProbeTest, OwnerOfTheTestsOwnListener) {
    TempRoot root(/*real_proc=*/true, "hv-health");
    Listener l;
    const std::string uid = std::to_string(::geteuid());
    write_file(root.path() / "etc/passwd", "someone:x:" + uid + ":" + uid + "::/home/someone:/bin/sh\n");
    EnvGuard url("HV_LLAMA_URL", "http://127.0.0.1:" + std::to_string(l.port()) + "/v1");
    const std::string owner = "someone (uid " + uid + ")";
    {
        EnvGuard expected("HV_ENGINE_EXPECTED_UID", std::nullopt);
        auto e = probe();
        EXPECT_EQ(e["status"], "ok");
        EXPECT_EQ(e["detail"], "ready (served by " + owner + ")");
    }
    {
        EnvGuard expected("HV_ENGINE_EXPECTED_UID", " " + uid);  // not trimmed: no expectation
        EXPECT_EQ(probe()["status"], "ok");
    }
    {
        const std::string other = ::geteuid() == 1000 ? "1001" : "1000";
        EnvGuard expected("HV_ENGINE_EXPECTED_UID", other);
        auto e = probe();
        EXPECT_EQ(e["status"], "warning");
        EXPECT_EQ(e["detail"], "engine port served by " + owner + ", expected uid " + other +
                                   " — possible endpoint impersonation");
    }
    {
        // A host that is not exactly a loopback name gets no owner check.
        EnvGuard named("HV_LLAMA_URL", "http://127.0.0.01:" + std::to_string(l.port()));
        auto e = probe();
        if (e["status"] == "ok") {
            EXPECT_EQ(e["detail"], "reachable at 127.0.0.01:" + std::to_string(l.port()));
        }
    }
}

TEST_F(EngineProbeTest, FixtureRowsTcpBeforeTcp6) {
    FakeRoot root;
    Listener l;
    const std::string suffix = hex4(l.port());
    write_file(root.root() / "proc/net/tcp", std::string(kHeader) + tcp_row("0100007F:" + suffix, "0A", "1e3") + "\n" +
                                                 tcp_row("0100007F:" + suffix, "0A", "4242") + "\n");
    write_file(root.root() / "proc/net/tcp6",
               std::string(kHeader) + tcp_row("00000000000000000000000001000000:" + suffix, "0A", "1000") + "\n");
    EnvGuard url("HV_LLAMA_URL", "http://localhost:" + std::to_string(l.port()));
    EnvGuard expected("HV_ENGINE_EXPECTED_UID", "4242");
    auto e = probe();
    if (e["status"] == "down") GTEST_SKIP() << "localhost does not resolve to 127.0.0.1 first here";
    EXPECT_EQ(e["status"], "ok");
    EXPECT_EQ(e["detail"], "ready (served by uid 4242)");

    // Rows in neither file: reachable, no owner.
    write_file(root.root() / "proc/net/tcp", std::string(kHeader));
    write_file(root.root() / "proc/net/tcp6", std::string(kHeader));
    EXPECT_EQ(probe()["detail"], "reachable at localhost:" + std::to_string(l.port()));
}

TEST_F(EngineProbeTest, ConcurrentRequestsShareOneProbe) {
    TempRoot root(/*real_proc=*/true, "hv-health");
    Listener l;
    EnvGuard url("HV_LLAMA_URL", "http://127.0.0.1:" + std::to_string(l.port()));
    constexpr int kRequests = 8;
    std::vector<std::future<json::Value>> replies;
    std::promise<void> started;
    // All eight start on the one I/O thread before any of them can resume.
    boost::asio::post(rt_.executor(), [&] {
        for (int i = 0; i < kRequests; ++i)
            replies.push_back(
                boost::asio::co_spawn(rt_.executor(), health::engine_health(rt_.blocking()), boost::asio::use_future));
        started.set_value();
    });
    started.get_future().wait();
    std::string first;
    for (auto& r : replies) {
        auto e = r.get();
        EXPECT_EQ(e["status"], "ok");
        if (first.empty()) first = e.dump();
        EXPECT_EQ(e.dump(), first);
    }
    l.set_nonblocking();
    EXPECT_EQ(l.drain(), 1);
    // Once it is done, the next request probes again.
    probe();
    EXPECT_EQ(l.drain(), 1);
}

// The daemon entry's store reads: requests that come while one set runs share its facts, and a
// request after it reads again.
TEST_F(EngineProbeTest, ConcurrentRequestsShareOneFactsRead) {
    health::DaemonFactsCheck check;
    std::atomic<int> reads{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::function<health::DaemonFacts()> read = [&reads, released] {
        released.wait();
        health::DaemonFacts f;
        f.unavailable = {"audit", std::to_string(reads.fetch_add(1) + 1)};
        return f;
    };
    constexpr int kRequests = 8;
    std::vector<std::future<health::DaemonFacts>> replies;
    std::promise<void> started;
    boost::asio::post(rt_.executor(), [&] {
        for (int i = 0; i < kRequests; ++i)
            replies.push_back(boost::asio::co_spawn(rt_.executor(), check.run(read, rt_.blocking()), boost::asio::use_future));
        // Runs on the one I/O thread after all eight have begun and are waiting.
        boost::asio::post(rt_.executor(), [&] { started.set_value(); });
    });
    started.get_future().wait();
    release.set_value();
    for (auto& r : replies) EXPECT_EQ(r.get().unavailable, (std::vector<std::string>{"audit", "1"}));
    EXPECT_EQ(reads.load(), 1);
    EXPECT_EQ(rt_.run(check.run(read, rt_.blocking())).unavailable, (std::vector<std::string>{"audit", "2"}));
}

TEST_F(EngineProbeTest, ListenerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as uid 65534";
    TempRoot root(/*real_proc=*/true, "hv-health");
    write_file(root.path() / "etc/passwd", "root:x:0:0::/root:/bin/sh\nnobody:x:65534:65534::/:/bin/false\n");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) _exit(3);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        const std::uint16_t port = ntohs(a.sin_port);
        if (::write(ready[1], &port, sizeof port) != sizeof port) _exit(4);
        ::pause();
        _exit(0);
    }
    ::close(ready[1]);
    std::uint16_t port = 0;
    ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(ready[0]);
    EnvGuard url("HV_LLAMA_URL", "http://127.0.0.1:" + std::to_string(port));
    EnvGuard expected("HV_ENGINE_EXPECTED_UID", "0");
    auto e = probe();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(e["status"], "warning");
    EXPECT_EQ(e["detail"],
              "engine port served by nobody (uid 65534), expected uid 0 — possible endpoint impersonation");
}

}  // namespace
}  // namespace hv::test
