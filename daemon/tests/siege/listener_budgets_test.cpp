// The daemon's listeners against one uid's floods: slots given up only while the daemon waits on
// the peer, the bytes peers make it hold within their budgets, descriptors within the open-file
// limit, and nothing of its own inherited by the children it starts. Each case holds the watch's
// promises (support/siege.hpp) throughout.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/siege.hpp"
#include "support/slow_flood.hpp"
#include "support/slow_machine.hpp"
#include "support/stub_server.hpp"
#include "support/temp.hpp"
#include "support/tls_flood.hpp"
#include "support/tls_capture.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace siege = hv::test::siege;
using hv::test::SlowFlood;
using Kind = hv::test::SlowFlood::Kind;

using Budgets = siege::Case;
using Listeners = siege::Case;
using Descriptors = siege::Case;
using TlsChildren = siege::Case;

// A second attacking uid beside the siege's own two, for the cases that flood as two users and
// leave the canary's uid alone.
constexpr uid_t kThirdAttacker = 4444;
constexpr const char* kHost = "api.openai.com.test";

// A provider or tunnel target: HTTPS with a leaf of a test authority that the daemon trusts, and
// a sink of the same authority (its own process) that the floods' tunnels go to, so that the
// probes' target is not the one the floods keep busy.
struct Upstream {
    std::shared_ptr<hv::test::TestCa> ca = std::make_shared<hv::test::TestCa>();
    std::unique_ptr<hv::test::StubServer> stub;
    hv::test::TlsSink sink{*ca};

    Upstream() {
        hv::test::StubServer::Options o;
        o.tls = true;
        o.ca = ca;
        o.names = {kHost};
        stub = std::make_unique<hv::test::StubServer>(o);
        const hv::test::StubReply ok{200, {{"Content-Type", "application/json"}}, "{}"};
        stub->on("POST", "/v1/chat/completions", ok);
        stub->on("GET", "/v1/models", ok);
        stub->on("GET", "/ping", ok);
        EXPECT_TRUE(sink.ok()) << sink.why();
    }
    // Where the floods' tunnels go.
    std::string sink_authority() const { return "localhost:" + std::to_string(sink.port()); }
    // The daemon's setup: its gateway's provider, or its forward proxy's target.
    siege::DaemonSetup setup(bool forward_proxy) const {
        siege::DaemonSetup s;
        s.forward_proxy = forward_proxy;
        s.env["SSL_CERT_FILE"] = ca->cert_file().string();
        if (forward_proxy) {
            s.env["HALVORIN_PROXY_PORTS"] = std::to_string(stub->port()) + "," + std::to_string(sink.port());
            s.env["HALVORIN_PROXY_LOOPBACK_HOSTS"] = kHost;
        } else {
            s.env["HALVORIN_OPENAI_URL"] = stub->url("");
        }
        return s;
    }
};

// The sum of `field` over the WARN lines holding `text` (none: 0).
std::uint64_t warned(const siege::Daemon& d, std::string_view text, std::string_view field) {
    std::uint64_t sum = 0;
    for (const auto& line : siege::lines_with(d.log(), text))
        if (line.find(" WARN ") != std::string::npos)
            if (auto v = siege::field_of(line, field)) sum += std::strtoull(v->c_str(), nullptr, 10);
    return sum;
}

// One flood of `targets` (a step every 5 s) as each of `uids` at once, all ready within `lasting`
// of the start and held until then.
void floods_of(std::initializer_list<uid_t> uids, const std::vector<SlowFlood::Target>& targets,
               std::chrono::seconds lasting) {
    const auto start = siege::Clock::now();
    std::vector<std::unique_ptr<SlowFlood>> floods;
    for (uid_t uid : uids) floods.push_back(std::make_unique<SlowFlood>(targets, 5s, uid));
    for (auto& f : floods) ASSERT_TRUE(f->wait_ready(lasting)) << f->output();
    std::this_thread::sleep_until(start + lasting);
}

// Runs `probe` `times` times in a row as `uid` on a thread of its own; each must answer within
// the bound. Failures are test failures naming the round.
void in_a_row(uid_t uid, int times, const std::string& name, const std::function<bool(std::string&)>& probe) {
    std::thread t([&] {
        ASSERT_TRUE(siege::thread_becomes(uid));
        for (int i = 0; i < times; ++i) {
            std::string why;
            const auto start = siege::Clock::now();
            const bool ok = probe(why);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(siege::Clock::now() - start);
            EXPECT_TRUE(ok) << name << " round " << i << ": " << why;
            EXPECT_LE(took, 2000ms) << name << " round " << i;
        }
    });
    t.join();
}

// 250 gateway connections of two uids, each holding 4 MiB − 1 byte of a body: the bodies held at
// once stay within their 64 MiB, the rest are refused (counted), and an agent's small request and
// health answer throughout; 30 s after, RSS is within 64 MiB of its start.
TEST_F(Budgets, HeldRequestBodiesOnTheGateway) {
    Upstream up;
    siege::Daemon d(up.setup(false));
    ASSERT_TRUE(d.ok()) << d.log();
    siege::Budgets b;
    b.recovery_rss = 64ull << 20;
    siege::Siege s(d, b);
    const std::uint16_t gw = d.gateway_port();
    s.probe_as(siege::kNobody, "gateway small request", [gw](std::string& why) {
        return siege::http_probe(gw, "POST", "/v1/chat/completions", R"({"model":"m","messages":[]})", why);
    });
    s.run([&](siege::Siege&) {
        floods_of({siege::kNobody, siege::kSecondUid}, {{gw, 125, Kind::HeldBody, "/v1/chat/completions", 4194304}}, 15s);
    });
    // Nothing silent: the refused bodies are counted.
    EXPECT_GT(warned(d, "LLM gateway request body budget full; requests refused", "refused"), 0u)
        << d.log().substr(0, 4000);
}

// 600 tunnels of two uids, each holding 1 MiB + 100 bytes of a large POST: the capture copies stay
// within their 32 MiB (the rest relayed without a copy, counted), the tunnels' buffers within the
// watch's budget, and a new tunnel and health answer throughout.
TEST_F(Budgets, HeldPostsInTunnels) {
    Upstream up;
    siege::Daemon d(up.setup(true));
    ASSERT_TRUE(d.ok()) << d.log();
    siege::Budgets b;
    b.recovery_rss = 64ull << 20;
    siege::Siege s(d, b);
    const std::uint16_t proxy = d.gateway_port();
    const std::uint16_t target = up.stub->port();
    s.probe_as(siege::kNobody, "new tunnel", [proxy, target](std::string& why) {
        return siege::tunnel_probe(proxy, kHost, target, "/ping", why);
    });
    s.run([&](siege::Siege&) {
        floods_of({siege::kNobody, siege::kSecondUid},
                  {{proxy, 300, Kind::TunnelPost, up.sink_authority(), (1u << 20) + 100}}, 18s);
    });
    EXPECT_GT(warned(d, "forward proxy capture budget full; messages relayed without a capture copy", "uncopied"), 0u)
        << d.log().substr(0, 4000);
}

// The attacker's uid floods the API with slow bodies (a whole head, then a byte every 2 s) and
// the gateway or the proxy beside it; the same uid's health request, gateway request or new tunnel
// is answered within 2 s, 20 times in a row, and throughout the watch.
struct SameUid {
    const char* name;
    bool forward_proxy;
};

class SameUidFloods : public Listeners, public ::testing::WithParamInterface<SameUid> {};

TEST_P(SameUidFloods, AnswerTheFloodingUidItself) {
    const SameUid& c = GetParam();
    Upstream up;
    siege::Daemon d(up.setup(c.forward_proxy));
    ASSERT_TRUE(d.ok()) << d.log();
    siege::Siege s(d);
    s.reach_as(siege::kNobody);
    const std::uint16_t api = d.api_port(), gw = d.gateway_port(), target = up.stub->port();
    std::function<bool(std::string&)> own;
    std::string own_name;
    if (c.forward_proxy) {
        own_name = "new tunnel";
        own = [gw, target](std::string& why) { return siege::tunnel_probe(gw, kHost, target, "/ping", why); };
    } else {
        own_name = "gateway request";
        own = [gw](std::string& why) { return siege::http_probe(gw, "GET", "/v1/models", "", why); };
    }
    s.probe_as(siege::kNobody, own_name, own);
    s.run([&](siege::Siege&) {
        const auto start = siege::Clock::now();
        std::vector<SlowFlood::Target> targets = {{api, 600, Kind::Body, "/api/v1/health", 1'000'000}};
        if (c.forward_proxy)
            targets.push_back({gw, 600, Kind::Connect, up.sink_authority()});
        else
            targets.push_back({gw, 200, Kind::Body, "/v1/chat/completions", 1'000'000});
        SlowFlood flood(targets, 2s, siege::kNobody);
        ASSERT_TRUE(flood.wait_ready(15s)) << flood.output();
        in_a_row(siege::kNobody, 20, "health", [api](std::string& why) {
            return siege::http_probe(api, "GET", "/api/v1/health", "", why);
        });
        in_a_row(siege::kNobody, 20, own_name, own);
        std::this_thread::sleep_until(start + 15s);
        for (const auto& t : targets) {
            const auto f = flood.figures(t.port);
            ASSERT_TRUE(f) << flood.output();
            EXPECT_GT(f->held, 0) << "the flood held nothing on port " << t.port;
        }
    });
    // Nothing silent: the listeners say how many connections of the flood gave way.
    const std::string log = d.log();
    for (std::string_view warn : {std::string_view("HTTP API connection limit reached"),
                                  c.forward_proxy ? std::string_view("Forward proxy: open tunnel limit reached")
                                                  : std::string_view("LLM gateway connection limit reached")}) {
        const auto lines = siege::lines_with(log, warn);
        ASSERT_FALSE(lines.empty()) << warn;
        const auto evicted = siege::field_of(lines.back(), "evicted");
        ASSERT_TRUE(evicted) << lines.back();
        EXPECT_GT(std::stoull(*evicted), 0u) << lines.back();
    }
}

INSTANTIATE_TEST_SUITE_P(Listeners, SameUidFloods,
                         ::testing::Values(SameUid{"Gateway", false}, SameUid{"ForwardProxy", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The daemon as nobody under `ulimit -n 1024`, two uids flooding the API and the proxy: its caps
// shrink to fit (one WARN per listener), its descriptors stay under the limit, and root's health
// requests are answered.
TEST_F(Descriptors, TwoUidsFloodUnderAnOpenFileLimitOf1024) {
    Upstream up;
    siege::DaemonSetup setup = up.setup(true);
    setup.as_nobody = true;
    setup.nofile = std::pair<rlim_t, rlim_t>{1024, 1024};
    siege::Daemon d(setup);
    ASSERT_TRUE(d.ok()) << d.log();
    siege::Budgets b;
    b.fd_share = 1.0;  // the bound here is the limit itself
    siege::Siege s(d, b);
    const std::uint16_t api = d.api_port(), proxy = d.gateway_port();
    s.run([&](siege::Siege&) {
        floods_of({siege::kSecondUid, kThirdAttacker}, {{api, 600}, {proxy, 600, Kind::Connect, up.sink_authority()}}, 15s);
    });
    EXPECT_LT(s.figures().fds_peak, static_cast<int>(s.figures().fd_limit)) << "descriptors reached the limit";
    // The caps were fitted under the limit less a reserve of 256 for everything else: connections
    // cut for newcomers whose close is still on its way leave at least half of it.
    EXPECT_LE(s.figures().fds_peak, static_cast<int>(s.figures().fd_limit) - 128) << "descriptors past the fitted caps";
    EXPECT_EQ(s.figures().fd_limit, 1024u);
    const std::string log = d.log();
    std::set<std::string> lowered;
    for (const auto& line : siege::lines_with(log, "listener cap lowered to fit the open-file limit")) {
        EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
        auto cap = siege::field_of(line, "cap");
        ASSERT_TRUE(cap) << line;
        EXPECT_LT(std::stoul(*cap), 1024u) << line;
        for (const char* name : {"HTTP API", "forward proxy", "local socket"})
            if (line.find(std::string("listener=\"") + name + "\"") != std::string::npos) lowered.insert(name);
    }
    EXPECT_EQ(lowered, (std::set<std::string>{"HTTP API", "forward proxy", "local socket"})) << log.substr(0, 4000);
    for (const auto& line : siege::lines_with(log, "Too many open files")) ADD_FAILURE() << "descriptors ran out: " << line;
}

// Every descriptor of the running daemon, with the floods' connections open, is close-on-exec; a
// child it starts (nm on an agent's binary, as the binary's owner) holds only its standard
// descriptors and the file it is handed.
TEST_F(TlsChildren, EveryDescriptorIsCloseOnExecAndNmHoldsOnlyItsOwn) {
    if (auto why = hv::test::tls_capture_lacks()) GTEST_SKIP() << *why;
    // A stand-in nm, first on the daemon's PATH: it notes its pid, then becomes a sleep that keeps
    // every descriptor nm would have.
    hv::test::TempDir wrap("hv-siege-nm");
    ::chmod(wrap.path().c_str(), 0777);
    const fs::path nm = wrap.write("nm", "#!/bin/sh\necho $$ > " + (wrap / "pid").string() + ".$$\nexec /bin/sleep 8\n");
    ::chmod(nm.c_str(), 0755);
    // An agent of uid 65534: its own copy of an ELF binary, named as an agent.
    hv::test::TempDir agent_dir("hv-siege-agent");
    ::chmod(agent_dir.path().c_str(), 0755);
    const fs::path agent = agent_dir / "claude";
    fs::copy_file("/bin/sleep", agent);
    ::chown(agent.c_str(), siege::kNobody, siege::kNobody);
    ::chmod(agent.c_str(), 0755);
    hv::test::UserProcess claude(siege::kNobody, {agent.string(), "3600"});

    // The stand-in's descriptors, read while it runs (nm is ended at its time limit).
    std::set<std::string> held;
    std::atomic<bool> stop{false};
    std::thread watch([&] {
        const auto until = siege::Clock::now() + 120s;
        while (!stop && siege::Clock::now() < until) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(wrap.path(), ec)) {
                if (!e.path().filename().string().starts_with("pid.")) continue;
                const std::string pid = hv::test::read_file(e.path());
                if (pid.empty() || pid.back() != '\n') continue;
                std::this_thread::sleep_for(200ms);  // the exec has replaced the shell
                const fs::path fds = "/proc/" + pid.substr(0, pid.size() - 1) + "/fd";
                for (const auto& f : fs::directory_iterator(fds, ec))
                    held.insert(f.path().filename().string() + " " + fs::read_symlink(f.path(), ec).string());
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    siege::DaemonSetup setup;
    setup.tls_capture = true;
    setup.env["PATH"] = wrap.path().string() + ":/usr/bin:/bin";
    siege::Daemon d(setup);
    if (!d.ok()) stop = true;
    watch.join();
    ASSERT_TRUE(d.ok()) << d.log();
    ASSERT_FALSE(held.empty()) << "nm was never started (or ended at once): " << d.log().substr(0, 4000);
    EXPECT_EQ(held.size(), 4u) << [&] {
        std::string all;
        for (const auto& h : held) all += h + "\n";
        return all;
    }();
    for (const auto& h : held)
        EXPECT_TRUE(h.starts_with("0 ") || h.starts_with("1 ") || h.starts_with("2 ") || h.starts_with("3 ")) << h;
    EXPECT_TRUE(held.contains("3 " + agent.string())) << "nm was not handed the agent's binary";

    siege::Siege s(d);
    s.run([&](siege::Siege&) {
        const auto start = siege::Clock::now();
        SlowFlood flood({{d.api_port(), 50}, {d.gateway_port(), 50}}, 5s, siege::kNobody);
        ASSERT_TRUE(flood.wait_ready(15s)) << flood.output();
        // The daemon's own descriptors: listeners, accepted connections, the feeds, files.
        const std::string proc = "/proc/" + std::to_string(d.pid());
        int seen = 0;
        for (const auto& e : fs::directory_iterator(proc + "/fdinfo")) {
            std::ifstream in(e.path());
            std::string key, flags;
            while (in >> key) {
                if (key == "flags:") {
                    in >> flags;
                    break;
                }
            }
            if (flags.empty()) continue;  // closed meanwhile
            ++seen;
            if (std::stoi(e.path().filename().string()) <= 2) continue;  // the standard ones, inherited
            std::error_code ec;
            const auto target = fs::read_symlink(proc + "/fd/" + e.path().filename().string(), ec);
            EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u)
                << "descriptor " << e.path().filename() << " (" << target << ") is not close-on-exec";
        }
        EXPECT_GT(seen, 100);
        std::this_thread::sleep_until(start + 10s);
    });
}

}  // namespace
