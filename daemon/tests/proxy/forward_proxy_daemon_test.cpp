// The real halvorin-daemon with `[gateway] enabled = false`: its forward proxy on a free loopback
// port, curl and Python as agents, loopback HTTPS stubs named api.openai.com.test as upstreams
// (trusted through SSL_CERT_FILE, reached at 127.0.0.1 through the test seam).
#include <gtest/gtest.h>

#include "common/json.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "python_agent.hpp"
#include "support/api_daemon.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/stub_server.hpp"
#include "support/temp.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using hv::test::StubReply;
using hv::test::StubServer;

constexpr const char* kDaemonHost = "api.openai.com.test";
constexpr const char* kDaemonUntrusted = "untrusted.openai.com.test";
const std::string kDaemonBody = R"({"model":"gpt-x","messages":[{"role":"user","content":"hello"}],"stream":true})";
const std::string kDaemonSse1 = "data: {\"model\":\"gpt-x\",\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n";
const std::string kDaemonSse2 = "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\ndata: [DONE]\n\n";

bool daemon_have_curl() { return fs::exists("/usr/bin/curl"); }

class ForwardProxyDaemon : public ::testing::Test {
protected:
    static inline std::shared_ptr<hv::test::TestCa> ca;
    static inline std::unique_ptr<StubServer> stub;
    static inline std::unique_ptr<StubServer> untrusted;  // its authority is not trusted
    static inline std::unique_ptr<hv::test::ApiDaemon> d;
    static inline std::optional<hv::test::ReservedPort> reserved;
    static inline std::uint16_t port = 0;
    static inline fs::path spiffe;
    hv::test::TempDir tmp{"hv-fwd-client"};

    static void SetUpTestSuite() {
        ca = std::make_shared<hv::test::TestCa>();
        StubServer::Options o;
        o.tls = true;
        o.ca = ca;
        o.names = {kDaemonHost};
        stub = std::make_unique<StubServer>(o);
        StubServer::Options u;
        u.tls = true;
        u.names = {kDaemonUntrusted};
        untrusted = std::make_unique<StubServer>(u);

        reserved.emplace();
        port = reserved->port();
        hv::test::ApiDaemon::Options opt;
        opt.drop_to_nobody = false;  // the socket owners it looks up are the test's own processes
        opt.real_proc = true;
        opt.config = "\n[gateway]\nenabled = false\n";
        opt.env = {{"HALVORIN_GATEWAY_ADDR", "127.0.0.1:" + std::to_string(port)},
                   {"HALVORIN_PROXY_PORTS", std::to_string(stub->port()) + "," + std::to_string(untrusted->port())},
                   {"HALVORIN_PROXY_LOOPBACK_HOSTS", std::string(kDaemonHost) + "," + kDaemonUntrusted},
                   {"SSL_CERT_FILE", ca->cert_file().string()},
                   {"SPDLOG_LEVEL", "info,halvorin_daemon::proxy=debug"}};
        d = std::make_unique<hv::test::ApiDaemon>(opt);
        if (!d->start()) return;
        if (!d->wait_log("Forward inspection proxy listening (agent prompt capture) addr=127.0.0.1:" +
                         std::to_string(port)))
            return;
        for (const fs::path& p : {d->dir() / "root/var/lib/halvorin/spiffe-ca/spiffe-ca.pem",
                                  d->dir() / "home/.config/halvorin/spiffe-ca/spiffe-ca.pem"})
            if (fs::exists(p)) spiffe = p;
    }
    static void TearDownTestSuite() {
        d.reset();
        stub.reset();
        untrusted.reset();
        ca.reset();
        reserved.reset();
    }

    void SetUp() override {
        if (!daemon_have_curl()) GTEST_SKIP() << "curl is not installed";
        ASSERT_FALSE(spiffe.empty()) << "proxy not up or no CA file\n" << d->log();
        stub->clear_requests();
    }

    std::string proxy_url(std::uint32_t pid) const {
        return "http://hvpid-" + std::to_string(pid) + ":zq@127.0.0.1:" + std::to_string(port);
    }
    std::string upstream_url(std::string_view path) const {
        return "https://" + std::string(kDaemonHost) + ":" + std::to_string(stub->port()) + std::string(path);
    }
};

TEST_F(ForwardProxyDaemon, CurlStreamIsRelayedRewrittenAndReported) {
    stub->on("POST", "/v1/chat/completions",
             StubReply{.headers = {{"Content-Type", "text/event-stream"}}, .chunks = {kDaemonSse1, kDaemonSse2}});
    const std::uint32_t me = static_cast<std::uint32_t>(::getpid());
    const auto r = hv::test::run_command("curl --http1.1 -sS --max-time 10 -x " + proxy_url(me) + " --cacert " +
                                         spiffe.string() + " " + upstream_url("/v1/chat/completions") +
                                         " -H 'Accept-Encoding: gzip, br' -d '" + kDaemonBody + "'");
    EXPECT_EQ(r.output, kDaemonSse1 + kDaemonSse2) << d->log();
    ASSERT_EQ(stub->request_count(), 1u);
    const auto via_proxy = stub->requests()[0];

    // The same request straight to the stub: only Accept-Encoding differs.
    const auto direct = hv::test::run_command(
        "curl --http1.1 -sS --max-time 10 --resolve " + std::string(kDaemonHost) + ":" + std::to_string(stub->port()) +
        ":127.0.0.1 --cacert " + ca->cert_file().string() + " " + upstream_url("/v1/chat/completions") +
        " -H 'Accept-Encoding: gzip, br' -d '" + kDaemonBody + "'");
    ASSERT_EQ(stub->request_count(), 2u) << direct.output;
    const auto plain = stub->requests()[1];
    EXPECT_EQ(via_proxy.header("Accept-Encoding"), "identity");
    EXPECT_EQ(plain.header("Accept-Encoding"), "gzip, br");
    ASSERT_EQ(via_proxy.headers.size(), plain.headers.size());
    for (std::size_t i = 0; i < plain.headers.size(); ++i) {
        EXPECT_EQ(via_proxy.headers[i].first, plain.headers[i].first);
        if (plain.headers[i].first != "Accept-Encoding") EXPECT_EQ(via_proxy.headers[i].second, plain.headers[i].second);
    }
    EXPECT_EQ(via_proxy.body, kDaemonBody);
    EXPECT_EQ(via_proxy.target, "/v1/chat/completions");

    // The events themselves are checked in-process (forward_proxy_test.cpp); here their log lines.
    const std::string id = std::to_string(me);
    EXPECT_TRUE(d->wait_log("Forward proxy captured LLM prompt pid=" + id + " host=api.openai.com.test provider=openai "
                            "prompt=\"[user] hello\""))
        << d->log();
    EXPECT_TRUE(d->wait_log("Forward proxy captured LLM response conn_id=fwd-" + id + "-1")) << d->log();
}

// The proxy status route reads the running proxy's counters: one CONNECT is one connection.
TEST_F(ForwardProxyDaemon, StatusCountsAcceptedConnections) {
    const auto before = hv::json::Value::parse(d->call("GET", "/api/v1/proxy/status").body);
    EXPECT_EQ(before["enabled"], true);
    stub->on("GET", "/ping", StubReply{.body = "pong"});
    const auto r = hv::test::run_command("curl --http1.1 -sS --max-time 10 -x " + proxy_url(0) + " --cacert " +
                                         spiffe.string() + " " + upstream_url("/ping"));
    EXPECT_EQ(r.output, "pong");
    const auto after = hv::json::Value::parse(d->call("GET", "/api/v1/proxy/status").body);
    EXPECT_EQ(after["enabled"], true);
    EXPECT_EQ(after["connections_total"].get<std::uint64_t>(), before["connections_total"].get<std::uint64_t>() + 1);
    EXPECT_EQ(after["observe_only"], true);
}

TEST_F(ForwardProxyDaemon, ClaimOfAnUnrelatedProcessGivesCurlsOwnPid) {
    stub->on("POST", "/v1/chat/completions",
             StubReply{.headers = {{"Content-Type", "text/event-stream"}}, .chunks = {kDaemonSse1, kDaemonSse2}});
    hv::test::Child sleeper({"sleep", "30"});
    const fs::path out = tmp / "out";
    hv::test::Child curl({"curl", "--http1.1", "-sS", "--max-time", "10", "-o", out.string(), "-x",
                          proxy_url(sleeper.upid()), "--cacert", spiffe.string(), upstream_url("/v1/chat/completions"),
                          "-d", kDaemonBody});
    const std::string id = std::to_string(curl.upid());  // before the wait reaps it
    ASSERT_TRUE(curl.wait_exit(15s));
    EXPECT_EQ(hv::test::read_file(out), kDaemonSse1 + kDaemonSse2);
    EXPECT_TRUE(d->wait_log("Forward proxy captured LLM prompt pid=" + id + " ")) << d->log();
    EXPECT_TRUE(d->wait_log("Forward proxy captured LLM response conn_id=fwd-" + id + "-1")) << d->log();
    EXPECT_FALSE(d->wait_log("pid=" + std::to_string(sleeper.upid()) + " host=", 0ms));
}

// Claims that name no process, pid 1, or a process above the first agent among the socket
// owner's ancestors: the tunnel is the caller's. The daemon runs as root, so it may read every
// process's descriptors.
TEST_F(ForwardProxyDaemon, ClaimsOutsideTheCallersTreeGiveTheCallersPid) {
    stub->on("POST", "/v1/chat/completions",
             StubReply{.headers = {{"Content-Type", "text/event-stream"}}, .chunks = {kDaemonSse1, kDaemonSse2}});
    // curl under a name that marks an agent: the test that starts it is above the agent.
    const fs::path agent = tmp / "fake-agent";
    fs::create_symlink("/usr/bin/curl", agent);
    struct Case {
        std::string user;
        fs::path program;
    };
    const std::vector<Case> cases = {
        {"hvpid-1", "curl"},
        {"hvpid-0", "curl"},
        {"hvpid-4294967295", "curl"},
        {"hvpid-4294967296", "curl"},
        {"hvpid-" + std::to_string(::getpid()), agent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user + " " + c.program.string());
        const fs::path out = tmp / "out";
        hv::test::Child curl({c.program.string(), "--http1.1", "-sS", "--max-time", "10", "-o", out.string(), "-x",
                              "http://" + c.user + ":x@127.0.0.1:" + std::to_string(port), "--cacert",
                              spiffe.string(), upstream_url("/v1/chat/completions"), "-d", kDaemonBody});
        const std::string id = std::to_string(curl.upid());  // before the wait reaps it
        ASSERT_TRUE(curl.wait_exit(15s));
        EXPECT_EQ(hv::test::read_file(out), kDaemonSse1 + kDaemonSse2);
        EXPECT_TRUE(d->wait_log("Forward proxy captured LLM prompt pid=" + id + " ")) << d->log();
    }
    EXPECT_FALSE(d->wait_log("Forward proxy captured LLM prompt pid=1 ", 0ms));
}

TEST_F(ForwardProxyDaemon, NonConnectAndDisallowedPortsAreClosedWithoutReply) {
    struct Case {
        std::string preamble;
        std::string err;
    };
    const Case cases[] = {
        {"GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n", "non-CONNECT request: GET"},
        {"CONNECT api.openai.com.test:22 HTTP/1.1\r\nHost: api.openai.com.test:22\r\n\r\n", "CONNECT port not allowed"},
    };
    for (const Case& c : cases) {
        hv::test::TcpClient client(port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.preamble));
        EXPECT_EQ(client.read_all(), "") << c.err;
        EXPECT_TRUE(d->wait_log("forward proxy connection error")) << d->log();
        EXPECT_TRUE(d->wait_log("err=\"" + c.err + "\"") || d->wait_log("err=" + c.err, 1s)) << d->log();
    }
}

TEST_F(ForwardProxyDaemon, LargeUploadsAndPipelinedRequestsFinish) {
    stub->handle([](const hv::test::StubRequest& r) {
        return StubReply{.headers = {{"Content-Type", "text/plain"}}, .body = "got " + std::to_string(r.body.size())};
    });
    const std::string big(2u << 20, 'u');
    const fs::path file = tmp.write("big", big);
    const std::string base = "curl --http1.1 -sS --max-time 10 -x " + proxy_url(0) + " --cacert " + spiffe.string() +
                             " " + upstream_url("/v1/upload") + " --data-binary @" + file.string();
    EXPECT_EQ(hv::test::run_command(base + " -H 'Expect:'").output, "got 2097152");
    EXPECT_EQ(hv::test::run_command(base + " -H 'Expect: 100-continue'").output, "got 2097152");
    ASSERT_EQ(stub->request_count(), 2u);
    EXPECT_EQ(stub->requests()[0].body, big);
    EXPECT_EQ(stub->requests()[1].header("Expect"), "100-continue");
    EXPECT_EQ(stub->requests()[1].body, big);

    // Python: two kept-alive requests with http.client, then two pipelined ones on a raw TLS socket.
    const std::string script = R"PY(
import fwdtunnel, http.client, ssl, sys
proxy_port, host, port, cafile = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
ctx = ssl.create_default_context(cafile=cafile)
c = http.client.HTTPSConnection("127.0.0.1", proxy_port, context=ctx, timeout=10)
c.set_tunnel(host, port)
for body in (b"one", b"second"):
    c.request("POST", "/v1/upload", body=body)
    print(c.getresponse().read().decode())
c.close()
t = fwdtunnel.open_tunnel(proxy_port, host, port, cafile, ctx)
req = "POST /v1/x HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n%s"
t.sendall((req % (host, 2, "ab") + req % (host, 3, "cde")).encode())
got = b""
while got.count(b"got ") < 2 or not (got.endswith(b"got 2") or got.endswith(b"got 3")):
    piece = t.recv(65536)
    if not piece:
        break
    got += piece
print(got.count(b"HTTP/1.1 200"), got.endswith(b"got 3"))
)PY";
    const fs::path py = hv::test::write_python_agent(tmp, "client.py", script);
    const auto r = hv::test::run_command("timeout 10 " + hv::test::python3() + " " + py.string() + " " +
                                         std::to_string(port) + " " + kDaemonHost + " " + std::to_string(stub->port()) +
                                         " " + spiffe.string());
    EXPECT_EQ(r.output, "got 3\ngot 6\n2 True\n") << d->log();
}

TEST_F(ForwardProxyDaemon, UntrustedUpstreamClosesTheTunnelAfterTheAgentsHandshake) {
    const auto r = hv::test::run_command("curl --http1.1 -v -sS --max-time 10 -x " + proxy_url(0) + " --cacert " +
                                         spiffe.string() + " https://" + kDaemonUntrusted + ":" +
                                         std::to_string(untrusted->port()) + "/v1/models");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("SSL connection using"), std::string::npos) << r.output;
    EXPECT_EQ(untrusted->request_count(), 0u);
    // The whole chain: the context, then the certificate check's cause.
    EXPECT_TRUE(d->wait_log("err=\"TLS connect upstream: ")) << d->log();
}

}  // namespace
