// The TLS capture of the real daemon, run as root with its probes on the system libssl, against
// what any local user can send it: floods of local TLS connections (tls-flood, a loopback TLS
// sink), and keys in the query strings of requests captured on the way out and relayed by the
// forward proxy (curl copied as "claude", a loopback HTTPS stub, the SIEM's syslog receiver, a
// socket subscriber). Needs root, the kernel's BTF and uprobes; skips without them.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/api_daemon.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/stub_server.hpp"
#include "support/temp.hpp"
#include "support/tls_capture.hpp"
#include "support/tls_flood.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using hv::test::kSystemLibssl;
constexpr std::size_t kMiB = 1u << 20;

std::optional<std::string> capture_lacks() { return hv::test::tls_capture_lacks(); }

// A figure of /proc/PID/status in bytes ("VmRSS:", "VmHWM:"); 0 when unreadable.
std::size_t status_bytes(pid_t pid, std::string_view name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name)) return std::stoull(line.substr(name.size())) * 1024;
    return 0;
}

// From now on VmHWM is the peak since this call.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The value of `field=` in a log line, none when absent.
std::optional<std::string> field_of(const std::string& line, const std::string& field) {
    const auto at = line.find(" " + field + "=");
    if (at == std::string::npos) return std::nullopt;
    const auto begin = at + field.size() + 2;
    return line.substr(begin, line.find(' ', begin) - begin);
}

std::vector<std::string> lines_with(const std::string& log, std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < log.size()) {
        const auto end = log.find('\n', at);
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find(text) != std::string::npos) out.push_back(line);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

hv::test::ApiDaemon::Options capture_daemon(std::string config = {}) {
    hv::test::ApiDaemon::Options o;
    o.drop_to_nobody = false;
    o.config = std::move(config);
    o.env["HALVORIN_SSLSNIFF_PATH"] = HV_TEST_SSLSNIFF_OBJECT;
    return o;
}

class CaptureFloodDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = capture_lacks()) GTEST_SKIP() << *why;
        d = std::make_unique<hv::test::ApiDaemon>(capture_daemon());
        ASSERT_TRUE(d->start()) << d->log();
        ASSERT_TRUE(d->wait_log("SSL uprobe interceptor started — LLM traffic visible", 60s)) << d->log();
        ASSERT_TRUE(sink.ok()) << sink.why();
    }

    hv::test::TestCa ca;
    hv::test::TlsSink sink{ca};
    std::unique_ptr<hv::test::ApiDaemon> d;
};

// Connections that each buffer a large body and stay open: the table keeps to its bounds, says
// so, and the daemon's memory stays bounded.
TEST_F(CaptureFloodDaemon, FiveThousandOpenConnectionsWithLargeBodiesKeepTheDaemonBounded) {
    const std::size_t before = status_bytes(d->pid(), "VmRSS:");
    reset_peak(d->pid());
    hv::test::TlsFlood flood(HV_TEST_TLS_FLOOD, sink.port(), ca.cert_file(),
                             {.connections = 5'000, .per_process = 50, .body_bytes = 512 * 1024});
    ASSERT_TRUE(flood.wait_sent(600s)) << "the flood did not finish";
    EXPECT_TRUE(d->wait_log("SSL capture table full — oldest connections dropped", 120s)) << d->log();

    // The stats line that follows counts the dropped connections.
    std::optional<std::string> evicted;
    for (const auto until = Clock::now() + 120s; Clock::now() < until && !evicted;) {
        for (const auto& line : lines_with(d->log(), "SSL sniff periodic stats"))
            if (auto n = field_of(line, "evicted"); n && *n != "0") evicted = n;
        if (!evicted) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(evicted) << d->log();
    const std::size_t peak = status_bytes(d->pid(), "VmHWM:");
    ASSERT_GT(peak, 0u);
    RecordProperty("rss_before_mib", std::to_string(before / kMiB));
    RecordProperty("peak_rss_mib", std::to_string(peak / kMiB));
    RecordProperty("evicted", *evicted);
    std::string figures;
    for (std::string_view text : {"SSL sniff periodic stats", "SSL capture table full", "SSL capture ring full"})
        for (const auto& line : lines_with(d->log(), text)) figures += line + "\n";
    EXPECT_LT(peak, before + 128 * kMiB) << "before " << before / kMiB << " MiB, peak " << peak / kMiB << " MiB\n"
                                         << figures;
    const auto full = lines_with(d->log(), "SSL capture table full — oldest connections dropped");
    ASSERT_FALSE(full.empty());
    EXPECT_NE(full[0].find(" WARN "), std::string::npos) << full[0];
    EXPECT_TRUE(field_of(full[0], "entries") && field_of(full[0], "bytes")) << full[0];
}

// An unpaced flood fills the probes' ring while another process sends model requests: each of
// them is seen, or the daemon says how many records it lost (and its health says so too).
TEST_F(CaptureFloodDaemon, RecordsLostToAFloodAreNeverSilent) {
    hv::test::TlsFlood flood(HV_TEST_TLS_FLOOD, sink.port(), ca.cert_file(),
                             {.connections = 1'500, .per_process = 50, .body_bytes = 512 * 1024});
    hv::test::TlsFlood requests(HV_TEST_TLS_FLOOD, sink.port(), ca.cert_file(),
                                {.connections = 10, .per_process = 10, .body_bytes = 200, .pause = 300ms});
    const std::string detected = "LLM API request detected via SSL uprobe pid=" + std::to_string(requests.pid()) + " ";
    ASSERT_TRUE(requests.wait_sent(120s));
    std::size_t seen = 0;
    std::vector<std::string> lost;
    for (const auto until = Clock::now() + 150s; Clock::now() < until;) {
        const std::string log = d->log();
        seen = lines_with(log, detected).size();
        lost = lines_with(log, "SSL capture ring full — records lost");
        if (!lost.empty() || (seen == 10 && flood.wait_sent(0ms))) break;
        std::this_thread::sleep_for(200ms);
    }
    RecordProperty("requests_seen", std::to_string(seen));
    if (lost.empty()) {
        EXPECT_EQ(seen, 10u) << "requests were missed without a word\n" << d->log();
        return;
    }
    EXPECT_NE(lost[0].find(" WARN "), std::string::npos) << lost[0];
    const auto count = field_of(lost[0], "lost");
    ASSERT_TRUE(count) << lost[0];
    EXPECT_GT(std::stoull(*count), 0u);
    RecordProperty("records_lost", *count);
    const auto health = hv::json::Value::parse(d->call("GET", "/api/v1/health/components").body);
    const auto& tls = health["components"][2];
    EXPECT_EQ(tls["id"], "tls");
    EXPECT_EQ(tls["status"], "degraded") << health.dump();
    EXPECT_NE(tls["detail"].get<std::string>().find("capture records lost"), std::string::npos) << health.dump();
}

// A subscriber of the daemon's socket that keeps every line it reads.
class Subscriber {
public:
    explicit Subscriber(const fs::path& socket) : client_(socket, 2s) {
        EXPECT_TRUE(client_.send("{\"type\":\"subscribe\"}\n"));
        EXPECT_EQ(client_.read_line(), "{\"type\":\"subscribed\"}\n");
        reader_ = std::thread([this] {
            while (!stop_) {
                const std::string line = client_.read_line();
                if (line.empty()) {
                    if (client_.last_error() == 0) break;  // the end of the stream
                    continue;                              // the receive timeout
                }
                std::lock_guard lock(mu_);
                text_ += line;
            }
        });
    }
    ~Subscriber() {
        stop_ = true;
        client_.shut_write();
        reader_.join();
    }
    std::string text() const {
        std::lock_guard lock(mu_);
        return text_;
    }

private:
    hv::test::UnixClient client_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::string text_;
    std::thread reader_;
};

// A Gemini key in the query string, captured on its way out of an agent and relayed by the
// forward proxy: no output of the daemon shows it (its log, the events route, the SIEM, a socket
// subscriber), while the events are there with the key masked in their targets.
TEST(CaptureKeysDaemon, AKeyInTheQueryReachesNoOutput) {
    if (auto why = capture_lacks()) GTEST_SKIP() << *why;
    if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
    constexpr const char* kHost = "generativelanguage.googleapis.com.test";
    const std::string key = "AIzaSyA-bcdefghijklmnopqrstuvwxyz0123456";
    const std::string path = "/v1beta/models/x:generateContent?key=" + key;
    const std::string body = R"({"contents":[{"role":"user","parts":[{"text":"hello from the agent"}]}]})";

    auto ca = std::make_shared<hv::test::TestCa>();
    hv::test::StubServer stub({.tls = true, .ca = ca, .names = {kHost}});
    stub.on("POST", "/v1beta/models/x:generateContent",
            hv::test::StubReply{.headers = {{"Content-Type", "application/json"}},
                                .body = R"({"candidates":[{"content":{"parts":[{"text":"hi"}]}}]})"});
    hv::test::UdpReceiver siem(false, 2s, 4 * 1024 * 1024);
    ASSERT_TRUE(siem.ok());
    const hv::test::ReservedPort proxy;  // the forward proxy's, nobody else's while the daemon lives
    const std::uint16_t proxy_port = proxy.port();
    auto options = capture_daemon("\n[gateway]\nenabled = false\n\n[siem]\nsyslog_host = \"127.0.0.1\"\nsyslog_port = " +
                                  std::to_string(siem.port()) + "\n");
    options.env["HALVORIN_GATEWAY_ADDR"] = "127.0.0.1:" + std::to_string(proxy_port);
    options.env["HALVORIN_PROXY_PORTS"] = std::to_string(stub.port());
    options.env["HALVORIN_PROXY_LOOPBACK_HOSTS"] = kHost;
    options.env["SSL_CERT_FILE"] = ca->cert_file().string();
    hv::test::ApiDaemon d(options);
    ASSERT_TRUE(d.start()) << d.log();
    ASSERT_TRUE(d.wait_log("SSL uprobe interceptor started — LLM traffic visible", 60s)) << d.log();
    ASSERT_TRUE(d.wait_log("Forward inspection proxy listening (agent prompt capture)")) << d.log();
    fs::path spiffe;
    for (const fs::path& p : {d.root() / "var/lib/halvorin/spiffe-ca/spiffe-ca.pem",
                              d.home() / ".config/halvorin/spiffe-ca/spiffe-ca.pem"})
        if (fs::exists(p)) spiffe = p;
    ASSERT_FALSE(spiffe.empty()) << d.log();
    Subscriber subscriber(d.socket_path());

    // curl links the system libssl; as "claude" it is an agent.
    hv::test::TempDir dir;
    const auto claude = dir / "claude";
    fs::copy_file("/usr/bin/curl", claude);
    const std::string url = "https://" + std::string(kHost) + ":" + std::to_string(stub.port()) + path;
    const std::vector<std::string> common = {claude.string(), "--http1.1", "-sS", "--max-time", "20", "-o", "/dev/null",
                                             "-H", "Content-Type: application/json", "--data-binary", body};
    auto direct = common;
    direct.insert(direct.end(), {"--cacert", ca->cert_file().string(), "--resolve",
                                 std::string(kHost) + ":" + std::to_string(stub.port()) + ":127.0.0.1", url});
    auto proxied = common;
    proxied.insert(proxied.end(), {"--cacert", spiffe.string(), "-x",
                                   "http://hvpid-" + std::to_string(::getpid()) + ":zq@127.0.0.1:" + std::to_string(proxy_port),
                                   url});
    for (const auto& argv : {direct, proxied}) {
        const auto r = hv::test::run_program(argv);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    ASSERT_TRUE(stub.wait_for_requests(2));

    // The events, masked: one captured on the way out (the key sent off its provider's hosts is
    // also a proxy_block), one from the proxy.
    const std::string masked = "/v1beta/models/x:generateContent?key=****";
    std::string events;
    bool captured = false, relayed = false;
    for (const auto until = Clock::now() + 60s; Clock::now() < until && !(captured && relayed);) {
        events = d.call("GET", "/api/v1/events?limit=500").body;
        const auto v = hv::json::Value::parse(events);
        const auto& list = v.is_array() ? v : v["events"];
        captured = relayed = false;
        for (const auto& e : list) {
            const std::string id = e["id"].get<std::string>(), target = e["target"].get<std::string>();
            if (target.find(masked) == std::string::npos) continue;
            captured = captured || id.starts_with("dlp-");
            relayed = relayed || id.starts_with("fwdproxy-");
        }
        if (!(captured && relayed)) std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(captured) << events;
    EXPECT_TRUE(relayed) << events;

    std::string forwarded;
    for (std::string datagram; !(datagram = siem.receive()).empty();) forwarded += datagram + "\n";
    EXPECT_NE(forwarded.find(masked), std::string::npos) << forwarded;
    EXPECT_NE(subscriber.text().find(masked), std::string::npos) << subscriber.text();

    EXPECT_EQ(d.log().find(key), std::string::npos) << d.log();
    EXPECT_EQ(events.find(key), std::string::npos) << events;
    EXPECT_EQ(forwarded.find(key), std::string::npos) << forwarded;
    EXPECT_EQ(subscriber.text().find(key), std::string::npos) << subscriber.text();
}

}  // namespace
