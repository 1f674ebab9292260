// The forward proxy in process on an ephemeral loopback port, with a CA of its own made for the
// test, in front of loopback HTTPS stubs (their authority trusted through SSL_CERT_FILE); curl,
// Python and raw sockets as agents.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/async.hpp"
#include "common/log.hpp"
#include "identity/ca.hpp"
#include "proxy/forward_proxy.hpp"
#include "python_agent.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/slow_machine.hpp"
#include "support/stub_server.hpp"
#include "support/temp.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using hv::EventKind;
using hv::SecurityEvent;
using hv::test::StubReply;
using hv::test::StubServer;

constexpr const char* kFwdHost = "api.openai.com.test";
const std::string kFwdBody = R"({"model":"gpt-x","messages":[{"role":"user","content":"hello"}],"stream":true})";

// How every Python upstream of these tests starts: one TLS connection, accepted as `c` with the
// certificate and key named on its command line, on a port it prints first.
const char* const kFwdAcceptOneTls = R"PY(
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv = socket.create_server(("127.0.0.1", 0))
print(srv.getsockname()[1], flush=True)
raw, _ = srv.accept()
c = ctx.wrap_socket(raw, server_side=True)
)PY";

// Numbered lines ("<prefix>0", "<prefix>1", ...) up to at least `at_least` bytes: a body whose
// every byte shows where it belongs.
std::string fwd_counted(const std::string& prefix, std::size_t at_least) {
    std::string s;
    for (int i = 0; s.size() < at_least; ++i) s += prefix + std::to_string(i) + "\n";
    return s;
}

class ForwardProxy : public ::testing::Test {
protected:
    hv::test::TempDir dir{"hv-fwd-proxy"};
    std::shared_ptr<hv::test::TestCa> test_ca = std::make_shared<hv::test::TestCa>();
    std::unique_ptr<StubServer> stub;
    hv::test::EnvGuard cert_file{"SSL_CERT_FILE", test_ca->cert_file().string()};
    hv::test::EnvGuard cert_dir{"SSL_CERT_DIR", std::nullopt};
    hv::log::Capture logs{true};
    std::shared_ptr<const hv::identity::SpiffeCa> ca;
    fs::path ca_file;
    std::unique_ptr<hv::async::Runtime> rt;
    std::optional<hv::async::Receiver<SecurityEvent>> rx;
    std::uint16_t port = 0;

    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);  // as the daemon does: a peer that goes away is no fault
        hv::log::set_filter("info,halvorin_daemon::proxy=debug");
        StubServer::Options o;
        o.tls = true;
        o.ca = test_ca;
        o.names = {kFwdHost};
        stub = std::make_unique<StubServer>(o);
        auto made = hv::identity::SpiffeCa::generate_new(hv::identity::CaLocation{dir / "ca", false});
        ASSERT_TRUE(made) << made.error().to_string();
        ca = std::make_shared<const hv::identity::SpiffeCa>(std::move(*made));
        ca_file = dir.write("spiffe-ca.pem", ca->ca_cert_pem());
    }
    void TearDown() override {
        if (rt) rt->shutdown(2s);
        hv::log::set_filter("info");
    }

    void start(hv::forward_proxy::Options o = {}) {
        rt = std::move(*hv::async::Runtime::build({.workers = 2, .blocking = 1}));
        auto [tx, r] = hv::async::make_queue<SecurityEvent>(rt->executor(), 256);
        rx.emplace(std::move(r));
        o.listen_addr = "127.0.0.1:0";
        o.extra_ports.push_back(stub->port());
        o.loopback_hosts.push_back(kFwdHost);
        auto bound = hv::forward_proxy::serve(rt->executor(), ca, std::move(tx), o);
        ASSERT_TRUE(bound) << bound.error().to_string();
        port = *bound;
    }

    // Events offered so far, waiting up to 5 s for `want` of them.
    std::vector<SecurityEvent> events(std::size_t want) {
        std::vector<SecurityEvent> out;
        for (int i = 0; i < 250 && out.size() < want; ++i) {
            while (auto e = rx->try_receive()) out.push_back(std::move(*e));
            if (out.size() < want) std::this_thread::sleep_for(20ms);
        }
        return out;
    }

    std::string curl(const std::string& proxy_user, const std::string& extra) const {
        return "curl --http1.1 -sS --max-time 10 -x http://" + proxy_user + "127.0.0.1:" + std::to_string(port) +
               " --cacert " + ca_file.string() + " https://" + kFwdHost + ":" + std::to_string(stub->port()) + extra;
    }

    // Starts a Python HTTPS upstream for kFwdHost: `script` runs on the one TLS connection `c` it
    // accepted (kFwdAcceptOneTls). The port it printed, or 0 when it did not start.
    std::uint16_t python_upstream(const char* script, const std::string& name, hv::test::Child& server) {
        const auto leaf = test_ca->issue_leaf({kFwdHost});
        const fs::path cert = dir.write(name + ".pem", leaf.cert_pem);
        const fs::path key = dir.write(name + ".key", leaf.key_pem);
        const fs::path port_file = dir / (name + ".port");
        const int out = ::open(port_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) return 0;
        const std::string whole = std::string(kFwdAcceptOneTls) + script;
        server.start({hv::test::python3(), dir.write(name + ".py", whole).string(), cert.string(), key.string()}, out);
        ::close(out);
        for (int i = 0; i < 250; ++i) {
            const std::string text = hv::test::read_file(port_file);
            if (text.find('\n') != std::string::npos) return static_cast<std::uint16_t>(std::stoi(text));
            std::this_thread::sleep_for(20ms);
        }
        return 0;
    }

    // The `err` of the first "forward proxy connection error" line, waiting up to 5 s.
    std::string connection_error() {
        for (int i = 0; i < 250; ++i) {
            for (const auto& r : logs.find("forward proxy connection error"))
                if (const std::string* e = r.field("err")) return *e;
            std::this_thread::sleep_for(20ms);
        }
        return "(none)";
    }
};

bool fwd_have_curl() { return fs::exists("/usr/bin/curl"); }

TEST_F(ForwardProxy, StreamedReplyGivesPromptAndResponseEvents) {
    if (!fwd_have_curl()) GTEST_SKIP() << "curl is not installed";
    const std::string d1 = "data: {\"model\":\"gpt-x\",\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n";
    const std::string d2 = "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\ndata: [DONE]\n\n";
    stub->on("POST", "/v1/chat/completions",
             StubReply{.headers = {{"Content-Type", "text/event-stream"}}, .chunks = {d1, d2}});
    start();
    const std::uint32_t me = static_cast<std::uint32_t>(::getpid());
    const auto r = hv::test::run_command(curl("hvpid-" + std::to_string(me) + ":zq@", "/v1/chat/completions") +
                                         " -H 'Accept-Encoding: gzip, br' -d '" + kFwdBody + "'");
    EXPECT_EQ(r.output, d1 + d2);
    EXPECT_EQ(stub->requests().at(0).header("accept-encoding"), "identity");

    const auto ev = events(2);
    ASSERT_EQ(ev.size(), 2u);
    const std::string pid = std::to_string(me);
    EXPECT_TRUE(ev[0].id.starts_with("fwdproxy-" + pid + "-")) << ev[0].id;
    EXPECT_EQ(ev[0].kind, EventKind::LlmRequest);
    EXPECT_EQ(ev[0].pid, me);
    EXPECT_EQ(ev[0].process, "agent");
    EXPECT_EQ(ev[0].target, "openai:gpt-x");
    ASSERT_TRUE(ev[0].llm_context);
    EXPECT_EQ(ev[0].llm_context->provider, "openai");
    EXPECT_EQ(ev[0].llm_context->model, "gpt-x");
    EXPECT_EQ(ev[0].llm_context->response_text, "[user] hello");
    EXPECT_TRUE(ev[1].id.starts_with("llm-" + pid + "-")) << ev[1].id;
    EXPECT_EQ(ev[1].kind, EventKind::LlmResponse);
    ASSERT_TRUE(ev[1].llm_context);
    EXPECT_EQ(ev[1].llm_context->response_text, "Hello");
    const auto captured = logs.find("Forward proxy captured LLM response");
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(*captured[0].field("conn_id"), "fwd-" + pid + "-1");
    EXPECT_TRUE(logs.contains("Forward inspection proxy listening (agent prompt capture)"));
}

// The socket-owner lookups have threads of their own: with the shared blocking pool busy, a
// tunnel without credentials is still attributed to its owner and served.
TEST_F(ForwardProxy, OwnerLookupsDoNotWaitForTheSharedBlockingPool) {
    if (!fwd_have_curl()) GTEST_SKIP() << "curl is not installed";
    stub->on("POST", "/v1/chat/completions",
             StubReply{.headers = {{"Content-Type", "application/json"}},
                       .body = R"({"choices":[{"message":{"content":"hi"}}]})"});
    start();
    std::promise<void> release;
    boost::asio::post(*rt->blocking_pool(), [held = release.get_future().share()] { held.wait(); });
    struct Release {
        std::promise<void>& p;
        ~Release() { p.set_value(); }
    } at_end{release};

    const fs::path out = dir / "out";
    hv::test::Child c({"curl", "--http1.1", "-sS", "--max-time", "10", "-o", out.string(), "-x",
                       "http://127.0.0.1:" + std::to_string(port), "--cacert", ca_file.string(),
                       "https://" + std::string(kFwdHost) + ":" + std::to_string(stub->port()) + "/v1/chat/completions",
                       "-d", kFwdBody});
    const std::uint32_t pid = c.upid();
    ASSERT_TRUE(c.wait_exit(15s));
    EXPECT_EQ(hv::test::read_file(out), R"({"choices":[{"message":{"content":"hi"}}]})");
    const auto ev = events(2);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].pid, pid);
    EXPECT_EQ(ev[1].pid, pid);
}

// A tunnel whose socket owner is not known in time is served at once, attributed to no process,
// and counted in a WARN: with no room for another lookup, and with a lookup slower than the
// tunnel's wait for it (it climbs from the socket's owner to the claimed parent, and each step
// asks a session check that takes a second).
TEST_F(ForwardProxy, ATunnelWhoseOwnerIsNotKnownInTimeHasNoPid) {
    if (!fwd_have_curl()) GTEST_SKIP() << "curl is not installed";
    struct Case {
        const char* name;
        std::function<void(hv::forward_proxy::Options&)> set;
        std::string_view warn;
        std::pair<const char*, const char*> field;
    };
    const Case cases[] = {
        {"no room for a lookup", [](auto& o) { o.owner_lookups_waiting = 0; },
         "forward proxy: socket owner lookups busy, tunnel attributed to no process", {"waiting", "0"}},
        {"a slow lookup",
         [](auto& o) {
             o.owner_lookup_wait = 100ms;
             o.in_session = [](std::uint32_t) {
                 std::this_thread::sleep_for(1s);
                 return false;
             };
         },
         "forward proxy: socket owner lookup too slow, tunnel attributed to no process", {"wait_ms", "100"}},
    };
    stub->on("POST", "/v1/chat/completions",
             StubReply{.headers = {{"Content-Type", "application/json"}},
                       .body = R"({"choices":[{"message":{"content":"hi"}}]})"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hv::forward_proxy::Options o;
        c.set(o);
        if (rt) rt->shutdown(2s);  // the proxy of the case before
        start(o);
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = hv::test::run_command(curl("hvpid-" + std::to_string(::getpid()) + ":zq@", "/v1/chat/completions") +
                                             " -d '" + kFwdBody + "'");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
        EXPECT_EQ(r.output, R"({"choices":[{"message":{"content":"hi"}}]})");
        const auto ev = events(2);
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[0].pid, 0u);
        EXPECT_EQ(ev[1].pid, 0u);
        const auto warned = logs.find(c.warn);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, hv::log::Level::Warn);
        EXPECT_EQ(*warned[0].field(c.field.first), c.field.second);
        EXPECT_EQ(*warned[0].field("unattributed"), "1");
    }
}

TEST_F(ForwardProxy, BrokenPreamblesAndNonTlsAgentsAreClosed) {
    struct Case {
        std::string name;
        std::string send;
        std::optional<std::string> after_200;  // sent once the reply came
        std::string err;
    };
    const std::string connect = "CONNECT " + std::string(kFwdHost) + ":" + std::to_string(stub->port()) +
                                " HTTP/1.1\r\n\r\n";
    const Case cases[] = {
        {"endless", "CONNECT a.test:443 HTTP/1.1\r\nX: y", std::nullopt, "CONNECT preamble timed out"},
        {"too large", "CONNECT a.test:443 HTTP/1.1\r\nX: " + std::string(9000, 'y'), std::nullopt,
         "CONNECT preamble too large"},
        {"closed", "", std::nullopt, "client closed before CONNECT"},
        {"empty host", "CONNECT :443 HTTP/1.1\r\n\r\n", std::nullopt, "empty CONNECT host"},
        {"plain bytes after 200", connect, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "TLS accept from agent"},
        {"silent after 200", connect, "", "TLS accept from agent"},
    };
    hv::forward_proxy::Options o;
    o.setup_timeout = 300ms;
    start(o);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        hv::test::TcpClient client(port);
        ASSERT_TRUE(client.connected());
        if (c.send.empty()) client.shut_write();
        else ASSERT_TRUE(client.send(c.send));
        if (c.after_200) {
            const std::string status = client.read_line();
            EXPECT_EQ(status + client.read_line(), "HTTP/1.1 200 Connection Established\r\n\r\n");
            if (!c.after_200->empty()) client.send(*c.after_200);
            client.read_all();  // perhaps an alert, then the close
        } else {
            EXPECT_EQ(client.read_all(), "");
        }
        // The whole chain: the outermost context, then its cause when it has one.
        const std::string err = connection_error();
        EXPECT_TRUE(err == c.err || err.starts_with(std::string(c.err) + ": ")) << err;
    }
}

TEST_F(ForwardProxy, UpstreamFailuresCloseTheAgentsTunnel) {
    if (!fwd_have_curl()) GTEST_SKIP() << "curl is not installed";
    hv::forward_proxy::Options o;
    const hv::test::ReservedPort nobody_listens;
    o.extra_ports.push_back(nobody_listens.port());  // nothing listens there
    o.loopback_hosts.push_back("nowhere.openai.com.test");
    const std::uint16_t dead = o.extra_ports.back();
    start(o);
    struct Case {
        std::string name;
        std::string cmd;
        std::string err;
    };
    const Case cases[] = {
        {"agent rejects the leaf",
         "curl --http1.1 -sS --max-time 10 -x http://127.0.0.1:" + std::to_string(port) + " --cacert " +
             test_ca->cert_file().string() + " https://" + kFwdHost + ":" + std::to_string(stub->port()) + "/",
         "TLS accept from agent"},
        {"upstream refuses",
         "curl --http1.1 -sS --max-time 10 -x http://127.0.0.1:" + std::to_string(port) + " --cacert " +
             ca_file.string() + " https://nowhere.openai.com.test:" + std::to_string(dead) + "/",
         "connect upstream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        const auto r = hv::test::run_command(c.cmd);
        EXPECT_NE(r.status, 0) << r.output;
        // The whole chain: the outermost context, then its cause when it has one.
        const std::string err = connection_error();
        EXPECT_TRUE(err == c.err || err.starts_with(std::string(c.err) + ": ")) << err;
    }
    EXPECT_EQ(stub->request_count(), 0u);
}

namespace {

// Opens a tunnel to the given upstream (the agent's handshake done), says "open" and holds it.
const char* const kFwdHoldTunnel = R"PY(
import fwdtunnel, sys, time
t = fwdtunnel.open_tunnel(int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4])
print("open", flush=True)
time.sleep(30)
)PY";

}  // namespace

TEST_F(ForwardProxy, TunnelsBeyondTheCapAreClosedWithAWarning) {
    // An upstream that takes the connection and never answers the handshake: the tunnel is busy
    // with the daemon's own work.
    std::uint16_t silent_port = 0;
    const int silent = hv::test::loopback_listener(silent_port);
    ASSERT_GE(silent, 0);
    hv::forward_proxy::Options o;
    o.max_tunnels = 1;
    o.setup_timeout = 1s;
    o.extra_ports.push_back(silent_port);
    start(o);
    hv::test::TempDir out_dir{"hv-fwd-hold"};
    const int out = ::open((out_dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    hv::test::Child first;
    first.start({hv::test::python3(), hv::test::write_python_agent(dir, "hold.py", kFwdHoldTunnel).string(),
                 std::to_string(port), kFwdHost, std::to_string(silent_port), ca_file.string()},
                out);
    ::close(out);
    ASSERT_TRUE(hv::test::wait_until([&] { return hv::test::read_file(out_dir / "out") == "open\n"; }, 10s));
    // The proxy is past the agent's handshake once its own hello reaches the upstream: it then
    // waits on the upstream, which holds its slot.
    const auto readable = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 10'000) == 1;
    };
    ASSERT_TRUE(readable(silent));
    const int upstream = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(upstream, 0);
    ASSERT_TRUE(readable(upstream));
    hv::test::TcpClient second(port);
    EXPECT_EQ(second.read_all(), "");
    const auto warn = logs.find("Forward proxy: open tunnel limit reached, connections closed");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, hv::log::Level::Warn);
    EXPECT_EQ(*warn[0].field("limit"), "1");

    first.stop();
    for (int i = 0; i < 150; ++i) {  // the slot comes free once the first tunnel's setup has timed out
        hv::test::TcpClient next(port);
        next.send("CONNECT a.test:22 HTTP/1.1\r\n\r\n");
        next.read_all();
        if (!logs.find("forward proxy: CONNECT").empty()) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(logs.find("forward proxy: CONNECT").empty());
    ::close(upstream);
    ::close(silent);
}

namespace {

// Tunnel A stays idle; tunnel B's request waits for its slow reply; then tunnel C makes a request
// at the cap of two. Prints what C got, whether A was closed, and what B got.
const char* const kFwdWaitingTunnels = R"PY(
import fwdtunnel, sys, time
proxy_port, host, port, cafile = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
def request(t, path):
    t.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, host)).encode())
def status(t):
    got = b""
    while True:
        end = got.find(b"\r\n\r\n")
        if end >= 0:
            size = int(got[:end].lower().split(b"content-length:")[1].split(b"\r\n")[0])
            if len(got) >= end + 4 + size:
                return got.split(b"\r\n")[0].decode()
        piece = t.recv(4096)
        if not piece:
            return "closed"
        got += piece
a = fwdtunnel.open_tunnel(proxy_port, host, port, cafile)
request(a, "/fast")
print("A", status(a), flush=True)
b = fwdtunnel.open_tunnel(proxy_port, host, port, cafile)
request(b, "/slow")
time.sleep(0.5)  # B's request is with the upstream before C comes
c = fwdtunnel.open_tunnel(proxy_port, host, port, cafile)
request(c, "/fast")
print("C", status(c), flush=True)
a.settimeout(5)
try:
    print("A after", "closed" if not a.recv(1) else "data", flush=True)
except OSError:
    print("A after closed", flush=True)
print("B", status(b), flush=True)
)PY";

// Past the reply, the tunnel idles: the client says "idle", then reports whether the proxy
// closed it within 5 s. A second tunnel kept busy past the idle limit stays open.
const char* const kFwdIdleTunnels = R"PY(
import fwdtunnel, sys, time
proxy_port, host, port, cafile = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
def exchange(t):
    t.sendall(("GET /fast HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode())
    got = b""
    while b"\r\n\r\n" not in got or not got.endswith(b"ok"):
        piece = t.recv(4096)
        if not piece:
            return False
        got += piece
    return True
busy = fwdtunnel.open_tunnel(proxy_port, host, port, cafile)
idle = fwdtunnel.open_tunnel(proxy_port, host, port, cafile)
print("idle exchange", exchange(idle), flush=True)
start = time.monotonic()
alive = True
while time.monotonic() - start < 1.5:
    alive = alive and exchange(busy)
    time.sleep(0.2)
print("busy alive", alive, flush=True)
idle.settimeout(5)
try:
    print("idle closed", not idle.recv(1), flush=True)
except OSError:
    print("idle closed True", flush=True)
)PY";

}  // namespace

// At the cap, a tunnel idle between exchanges waits on its agent and gives way; one whose request
// waits for its reply keeps its slot.
TEST_F(ForwardProxy, AnIdleTunnelGivesWayAndOneAwaitingItsReplyDoesNot) {
    StubReply slow = StubReply{200, {}, "slow"};
    slow.delay = 2s;
    stub->on("GET", "/slow", slow);
    stub->on("GET", "/fast", StubReply{200, {}, "ok"});
    hv::forward_proxy::Options o;
    o.max_tunnels = 2;
    start(o);
    const auto r = hv::test::run_command("timeout 20 " + hv::test::python3() + " " +
                                         hv::test::write_python_agent(dir, "waiting.py", kFwdWaitingTunnels).string() +
                                         " " + std::to_string(port) + " " + kFwdHost + " " + std::to_string(stub->port()) +
                                         " " + ca_file.string());
    EXPECT_EQ(r.output, "A HTTP/1.1 200 OK\nC HTTP/1.1 200 OK\nA after closed\nB HTTP/1.1 200 OK\n");
    const auto warn = logs.find("Forward proxy: open tunnel limit reached, connections closed");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(*warn[0].field("evicted"), "1");
}

TEST_F(ForwardProxy, EstablishedTunnelsCloseAfterTheIdleLimit) {
    stub->on("GET", "/fast", StubReply{200, {}, "ok"});
    hv::forward_proxy::Options o;
    o.idle_timeout = 700ms;
    start(o);
    const auto r = hv::test::run_command("timeout 20 " + hv::test::python3() + " " +
                                         hv::test::write_python_agent(dir, "idle.py", kFwdIdleTunnels).string() + " " +
                                         std::to_string(port) + " " + kFwdHost + " " + std::to_string(stub->port()) +
                                         " " + ca_file.string());
    EXPECT_EQ(r.output, "idle exchange True\nbusy alive True\nidle closed True\n");
}

// At the cap, a newcomer takes the slot of the oldest connection whose CONNECT request is not
// complete yet.
TEST_F(ForwardProxy, NewcomersEvictTheOldestUnfinishedConnectAtTheCap) {
    hv::forward_proxy::Options o;
    o.max_tunnels = 2;
    start(o);
    hv::test::TcpClient unfinished(port);
    ASSERT_TRUE(unfinished.send("CONNECT a.test:443 HTTP/1.1\r\n"));
    hv::test::TcpClient tunnel(port);
    ASSERT_TRUE(tunnel.send("CONNECT a.test:443 HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(tunnel.read_line(), "HTTP/1.1 200 Connection Established\r\n");

    hv::test::TcpClient newcomer(port);
    ASSERT_TRUE(newcomer.send("CONNECT b.test:443 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(newcomer.read_line(), "HTTP/1.1 200 Connection Established\r\n");
    EXPECT_TRUE(unfinished.closed_within(5s));
    EXPECT_FALSE(tunnel.closed_within(0ms));
    const auto warn = logs.find("Forward proxy: open tunnel limit reached, connections closed");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(*warn[0].field("evicted"), "1");
}

TEST_F(ForwardProxy, BrokenRepliesAreRelayedButNotCaptured) {
    if (!fwd_have_curl()) GTEST_SKIP() << "curl is not installed";
    const std::string malformed = "zz\r\nhello\r\n0\r\n\r\n";
    stub->on("POST", "/v1/chat/completions",
             StubReply{.headers = {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}},
                       .body = malformed, .close = true});
    stub->on("POST", "/v1/completions",
             StubReply{.headers = {{"Content-Type", "text/event-stream"}}, .body = std::string(5000, 'x'),
                       .truncate_at = 1000});
    start();
    const std::string pid = std::to_string(::getpid());
    // Python over a raw TLS socket: whatever comes until the close, unparsed.
    const std::string script = R"PY(
import fwdtunnel, ssl, sys
proxy_port, host, port, cafile, body = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
t = fwdtunnel.open_tunnel(proxy_port, host, port, cafile)
t.sendall(("POST /v1/chat/completions HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n%s" % (host, len(body), body)).encode())
got = b""
while True:
    try:
        piece = t.recv(65536)
    except (ssl.SSLError, OSError):
        break
    if not piece:
        break
    got += piece
sys.stdout.write(got.split(b"\r\n\r\n", 1)[1].decode())
)PY";
    const fs::path py = hv::test::write_python_agent(dir, "raw.py", script);
    const auto bad = hv::test::run_command("timeout 10 " + hv::test::python3() + " " + py.string() + " " +
                                           std::to_string(port) + " " + kFwdHost + " " + std::to_string(stub->port()) +
                                           " " + ca_file.string() + " '" + kFwdBody + "'");
    EXPECT_EQ(bad.output, malformed);
    const auto cut = hv::test::run_command(curl("hvpid-" + pid + ":zq@", "/v1/completions") + " -d '" + kFwdBody + "'");
    EXPECT_NE(cut.status, 0);
    EXPECT_NE(cut.output.find(std::string(1000, 'x')), std::string::npos);
    EXPECT_EQ(cut.output.find(std::string(1001, 'x')), std::string::npos);
    const auto ev = events(2);
    ASSERT_EQ(ev.size(), 2u);  // the two prompts, no reply
    for (const auto& e : ev) EXPECT_EQ(e.kind, EventKind::LlmRequest) << e.id;
    EXPECT_TRUE(logs.find("Forward proxy captured LLM response").empty());
}

}  // namespace

namespace {

// An upstream that switches protocols on its first request and then echoes every byte: a
// WebSocket server as far as the proxy can tell. Python, on a port it prints.
const char* const kFwdEchoServer = R"PY(
head = b""
while b"\r\n\r\n" not in head:
    head += c.recv(1)
c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
while True:
    piece = c.recv(65536)
    if not piece:
        break
    c.sendall(piece)
)PY";

const char* const kFwdUpgradeClient = R"PY(
import fwdtunnel, sys
proxy_port, host, port, cafile = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
t = fwdtunnel.open_tunnel(proxy_port, host, port, cafile)
t.sendall(("GET /v1/chat/completions HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" % host).encode())
got = b""
while b"\r\n\r\n" not in got:
    got += t.recv(1)
print(got.split(b"\r\n")[0].decode())
for frame in (b"\x81\x05hello", b"not http at all\r\n\r\n", b"\x00" * 70000):
    t.sendall(frame)
    echo = b""
    while len(echo) < len(frame):
        echo += t.recv(65536)
    print(echo == frame)
)PY";

}  // namespace

// Two tunnels to one host; the second offers the session the first one got from the proxy.
const char* const kFwdResumingAgent = R"PY(
import socket, ssl, sys
proxy, host, port, cafile = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
ctx = ssl.create_default_context(cafile=cafile)
session = None
for _ in range(2):
    raw = socket.create_connection(("127.0.0.1", proxy), timeout=10)
    raw.sendall(("CONNECT %s:%d HTTP/1.1\r\n\r\n" % (host, port)).encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += raw.recv(1)
    t = ctx.wrap_socket(raw, server_hostname=host, session=session)
    t.sendall(("GET /ping HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode())
    data = b""
    while not data.endswith(b"pong"):
        chunk = t.recv(65536)
        if not chunk:
            break
        data += chunk
    print(t.session_reused, data.split(b" ")[1].decode())
    session = t.session
    t.close()
)PY";

// The proxy's cached leaf contexts issue session tickets: an agent that keeps its session
// resumes its next tunnel to the host.
TEST_F(ForwardProxy, AgentsResumeTheirSessionWithTheProxy) {
    stub->on("GET", "/ping", StubReply{.body = "pong"});
    start();
    const auto r = hv::test::run_command("timeout 20 " + hv::test::python3() + " " +
                                         dir.write("resume.py", kFwdResumingAgent).string() + " " + std::to_string(port) +
                                         " " + kFwdHost + " " + std::to_string(stub->port()) + " " + ca_file.string());
    EXPECT_EQ(r.output, "False 200\nTrue 200\n");
}

// Later tunnels to a host resume the upstream session of an earlier one (a TLS 1.3 ticket is
// used once; each resumed handshake brings new ones).
TEST_F(ForwardProxy, LaterTunnelsResumeTheUpstreamSession) {
    if (!fwd_have_curl()) GTEST_SKIP() << "curl is not installed";
    stub->on("POST", "/v1/chat/completions", StubReply{.headers = {{"Content-Type", "application/json"}}, .body = "{}"});
    start();
    for (int i = 0; i < 3; ++i) {
        const auto r = hv::test::run_command(curl("", "/v1/chat/completions") + " -d '" + kFwdBody + "'");
        EXPECT_EQ(r.output, "{}") << i;
    }
    EXPECT_EQ(stub->connections(), 3u);
    EXPECT_EQ(stub->resumed_handshakes(), 2u);
}

// A reply of many records (written on in gathered batches) comes through whole and in order,
// and a small reply after it on the same tunnel is not held back.
TEST_F(ForwardProxy, LargeReplyThenSmallOneOnOneTunnel) {
    if (!fwd_have_curl()) GTEST_SKIP() << "curl is not installed";
    const std::string big = fwd_counted("", 3u << 20);
    stub->on("GET", "/big", StubReply{.body = big});
    stub->on("GET", "/small", StubReply{.body = "after"});
    start();
    const std::string base = "https://" + std::string(kFwdHost) + ":" + std::to_string(stub->port());
    const auto r = hv::test::run_command(curl("", "/big") + " " + base + "/small");
    EXPECT_EQ(r.output.size(), big.size() + 5);
    EXPECT_TRUE(r.output == big + "after");
    EXPECT_EQ(stub->connections(), 1u);
}

TEST_F(ForwardProxy, UpgradedTunnelsAreRelayedBothWays) {
    hv::test::Child server;
    const std::uint16_t echo_port = python_upstream(kFwdEchoServer, "echo", server);
    ASSERT_NE(echo_port, 0) << "the echo server did not start";
    hv::forward_proxy::Options o;
    o.extra_ports.push_back(echo_port);
    start(o);
    const auto r = hv::test::run_command("timeout 10 " + hv::test::python3() + " " +
                                         hv::test::write_python_agent(dir, "up.py", kFwdUpgradeClient).string() + " " + std::to_string(port) +
                                         " " + kFwdHost + " " + std::to_string(echo_port) + " " + ca_file.string());
    EXPECT_EQ(r.output, "HTTP/1.1 101 Switching Protocols\nTrue\nTrue\nTrue\n");
    EXPECT_TRUE(logs.find("Forward proxy captured LLM response").empty());
}

namespace {

// One tunnel, three pipelined requests sent while the replies stream back: a 6 MiB download, a
// 3 MiB upload and a streamed reply (single-threaded, non-blocking, so that the agent sends
// and receives at once). Each reply body goes to a file of its own.
const char* const kFwdBothWaysAgent = R"PY(
import fwdtunnel, select, ssl, sys
proxy_port, host, port, cafile, upload_file, sse_body, out = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7]
upload = open(upload_file, "rb").read()
sse = open(sse_body, "rb").read()
t = fwdtunnel.open_tunnel(proxy_port, host, port, cafile)
h = host.encode()
pending = (b"GET /big HTTP/1.1\r\nHost: " + h + b"\r\n\r\n" +
           b"POST /upload HTTP/1.1\r\nHost: " + h + b"\r\nContent-Length: %d\r\n\r\n" % len(upload) + upload +
           b"POST /v1/chat/completions HTTP/1.1\r\nHost: " + h + b"\r\nContent-Length: %d\r\n\r\n" % len(sse) + sse)
t.setblocking(False)
got, bodies = bytearray(), []
while len(bodies) < 3:
    moved = False
    if pending:
        try:
            n = t.send(pending[:262144])
            pending, moved = pending[n:], True
        except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
            pass
    try:
        piece = t.recv(262144)
        if not piece:
            break
        got += piece
        moved = True
    except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
        pass
    while True:
        end = got.find(b"\r\n\r\n")
        if end < 0:
            break
        head = bytes(got[:end]).decode().lower()
        size = int(head.split("content-length:")[1].split("\r\n")[0])
        if len(got) < end + 4 + size:
            break
        bodies.append(bytes(got[end + 4:end + 4 + size]))
        del got[:end + 4 + size]
    if not moved:
        readable, writable, _ = select.select([t], [t] if pending else [], [], 10)
        if not readable and not writable:
            sys.exit("stalled")
for i, b in enumerate(bodies):
    open("%s.%d" % (out, i), "wb").write(b)
print(len(bodies), len(pending))
)PY";

}  // namespace

// Both directions of one tunnel stream at once (the upload waits on the upstream while the
// download is read from it): every byte arrives whole and in order each way, and the streamed
// reply after them is still captured.
TEST_F(ForwardProxy, StreamsBothWaysAtOnceOnOneTunnel) {
    const std::string big = fwd_counted("d", 6u << 20);
    const std::string upload = fwd_counted("u", 3u << 20);
    std::string sse, text;
    for (int i = 0; i < 600; ++i) {  // events of 220 bytes: more than a read's piece, less text than an event keeps
        const std::string word = "w" + std::to_string(i) + " ";
        sse += "data: {\"model\":\"gpt-x\",\"system_fingerprint\":\"" + std::string(150, 'f') +
               "\",\"choices\":[{\"delta\":{\"content\":\"" + word + "\"}}]}\n\n";
        text += word;
    }
    sse += "data: [DONE]\n\n";
    stub->on("GET", "/big", StubReply{.body = big});
    stub->on("POST", "/upload", StubReply{.body = "stored"});
    stub->on("POST", "/v1/chat/completions", StubReply{.headers = {{"Content-Type", "text/event-stream"}}, .body = sse});
    start();
    const fs::path out = dir / "reply";
    const auto r = hv::test::run_command(
        "timeout 30 " + hv::test::python3() + " " + hv::test::write_python_agent(dir, "both.py", kFwdBothWaysAgent).string() +
        " " + std::to_string(port) + " " + kFwdHost + " " + std::to_string(stub->port()) + " " + ca_file.string() + " " +
        dir.write("upload", upload).string() + " " + dir.write("prompt", kFwdBody).string() + " " + out.string());
    ASSERT_EQ(r.output, "3 0\n");
    EXPECT_TRUE(hv::test::read_file(out.string() + ".0") == big);
    EXPECT_EQ(hv::test::read_file(out.string() + ".1"), "stored");
    EXPECT_TRUE(hv::test::read_file(out.string() + ".2") == sse);
    const auto seen = stub->requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].body.size(), upload.size());
    EXPECT_TRUE(seen[1].body == upload);
    EXPECT_EQ(seen[2].body, kFwdBody);

    // The 6 MiB reply is numbered but not captured (past the copy), "stored" has no text.
    std::optional<SecurityEvent> reply;
    for (int i = 0; i < 250 && !reply; ++i) {
        while (auto e = rx->try_receive())
            if (e->kind == EventKind::LlmResponse && e->target == "openai:gpt-x") reply = std::move(*e);
        if (!reply) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(reply && reply->llm_context);
    EXPECT_EQ(reply->llm_context->response_text, text);
    std::vector<std::string> ids;
    for (const auto& c : logs.find("Forward proxy captured LLM response")) ids.push_back(*c.field("conn_id"));
    const std::string fwd = "fwd-" + std::to_string(reply->pid) + "-";
    EXPECT_EQ(ids, (std::vector<std::string>{fwd + "2", fwd + "3"}));
}

namespace {

// An upstream that answers the first request with the head of a 64 MiB reply and 8 MiB of its
// body, then resets the connection.
const char* const kFwdResettingServer = R"PY(
import struct
head = b""
while b"\r\n\r\n" not in head:
    head += c.recv(65536)
c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (64 << 20))
piece = bytes(range(256)) * 4096
for _ in range(8):
    c.sendall(piece)
c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
c.close()
)PY";

// An agent that reads 2 MiB of a long reply and then resets its tunnel.
const char* const kFwdResettingAgent = R"PY(
import fwdtunnel, socket, struct, sys
proxy_port, host, port, cafile = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
t = fwdtunnel.open_tunnel(proxy_port, host, port, cafile)
t.sendall(("GET /huge HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode())
got = 0
while got < (2 << 20):
    piece = t.recv(65536)
    if not piece:
        break
    got += len(piece)
t.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
t.close()
print(got >= (2 << 20))
)PY";

}  // namespace

// A reset of either side in the middle of a flowing stream ends the tunnel: with room for one
// tunnel only, the next agent's tunnel is served.
TEST_F(ForwardProxy, ResetMidStreamEndsTheTunnel) {
    if (!fwd_have_curl()) GTEST_SKIP() << "curl is not installed";
    hv::test::Child server;
    const std::uint16_t resetting = python_upstream(kFwdResettingServer, "reset", server);
    ASSERT_NE(resetting, 0) << "the resetting upstream did not start";
    stub->on("GET", "/huge", StubReply{.body = std::string(std::size_t{64} << 20, 'h')});
    stub->on("GET", "/small", StubReply{.body = "after"});
    hv::forward_proxy::Options o;
    o.max_tunnels = 1;
    o.extra_ports.push_back(resetting);
    start(o);
    auto served_again = [&] {
        for (int i = 0; i < 250; ++i) {
            if (hv::test::run_command(curl("", "/small")).output == "after") return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };

    {
        SCOPED_TRACE("upstream resets");
        const auto r = hv::test::run_command(
            "curl --http1.1 -s --max-time 20 -x http://127.0.0.1:" + std::to_string(port) + " --cacert " +
            ca_file.string() + " https://" + kFwdHost + ":" + std::to_string(resetting) + "/big");
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.status, 28) << "timed out";
        std::string sent;
        for (int i = 0; i < 8 * 4096; ++i)
            for (int b = 0; b < 256; ++b) sent.push_back(static_cast<char>(b));
        EXPECT_LE(r.output.size(), sent.size());
        EXPECT_GT(r.output.size(), std::size_t{1} << 20);
        EXPECT_TRUE(sent.compare(0, r.output.size(), r.output) == 0);
        EXPECT_TRUE(served_again());
    }
    {
        SCOPED_TRACE("agent resets");
        const auto r = hv::test::run_command("timeout 20 " + hv::test::python3() + " " +
                                             hv::test::write_python_agent(dir, "rst.py", kFwdResettingAgent).string() +
                                             " " + std::to_string(port) + " " + kFwdHost + " " +
                                             std::to_string(stub->port()) + " " + ca_file.string());
        EXPECT_EQ(r.output, "True\n");
        EXPECT_TRUE(served_again());
    }
}

TEST_F(ForwardProxy, TakenPortIsABindError) {
    std::uint16_t taken = 0;
    const int holder = hv::test::loopback_listener(taken);
    ASSERT_GE(holder, 0);
    rt = std::move(*hv::async::Runtime::build({.workers = 1, .blocking = 1}));
    auto [tx, r] = hv::async::make_queue<SecurityEvent>(rt->executor(), 4);
    hv::forward_proxy::Options o;
    o.listen_addr = "127.0.0.1:" + std::to_string(taken);
    const auto bound = hv::forward_proxy::serve(rt->executor(), ca, tx, o);
    ::close(holder);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().message(), "forward proxy: bind 127.0.0.1:" + std::to_string(taken));
    EXPECT_EQ(bound.error().root(), "Address already in use (os error 98)");
}
