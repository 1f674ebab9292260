// The monitoring read routes on the in-process API over one keep-alive connection with the
// read-only token, beside raw reads of the same store entries in the same run: 100,000 events
// over 48 h in 2,000 pid trees (a tenth denied, a fifth file_open noise, 2,000 dns_query to
// provider hosts) and 1,000 sessions (50 privileged, 20 live). Each benchmark reports p50 and
// p99 of the route and of its raw read, in milliseconds. BM_ThreatsReplyRss streams a threats
// reply of about 50 MB through a client that discards it and reports the server's peak RSS
// growth.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "analyzer/timeline.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "session/store.hpp"
#include "store/store.hpp"
#include "support/api/api_server.hpp"
#include "support/http_client.hpp"
#include "support/temp.hpp"

using namespace hv;
using namespace std::chrono_literals;

namespace {

constexpr int kEvents = 100'000;
constexpr uint32_t kPids = 2'000;
constexpr int kSamples = 40;

SecurityEvent bench_event(int i, time::Timestamp now, size_t target_pad = 0) {
    SecurityEvent e;
    e.id = "bench-" + std::to_string(i);
    e.pid = 10'000 + static_cast<uint32_t>(i) % kPids;
    e.uid = 1000;
    e.process = i % 50 == 7 ? "curl" : "claude";
    // Spread over 48 hours, newest first by index.
    e.timestamp = now - std::chrono::nanoseconds(int64_t{i} * (48ll * 3600 * 1'000'000'000 / kEvents));
    if (i % 50 == 7) {
        e.kind = EventKind::DnsQuery;
        e.target = "api.openai.com";
    } else if (i % 5 == 1) {
        e.kind = EventKind::FileOpen;
        e.target = "/usr/lib/x86_64-linux-gnu/libm" + std::to_string(i) + ".so";
    } else {
        e.kind = i % 3 ? EventKind::FileWrite : EventKind::NetworkConnect;
        e.target = "/home/dev/project/src/file" + std::to_string(i) + ".rs" + std::string(target_pad, 'p');
    }
    e.allowed = i % 10 != 3;
    return e;
}

// Writes the events straight into the timeline's store before the API opens it.
void seed_timeline(const std::filesystem::path& dir, int count, size_t pad, bool all_denied) {
    auto db = store::Db::open(dir);
    if (!db) throw std::runtime_error(db.error().to_string());
    const auto now = time::now();
    std::vector<store::Tree> trees;
    for (uint32_t p = 0; p < kPids; ++p) trees.push_back(*db->open_tree("pid:" + std::to_string(10'000 + p)));
    store::Batch batch;
    for (int i = 0; i < count; ++i) {
        auto e = bench_event(i, now, pad);
        if (all_denied) {
            e.allowed = false;
            e.kind = EventKind::FileWrite;
            e.timestamp = now - std::chrono::milliseconds(i);
        }
        batch.insert(trees[e.pid - 10'000], analyzer::Timeline::time_key(e.timestamp), e.to_json());
        if (batch.size() >= 5'000) {
            (void)db->apply(batch);
            batch.clear();
        }
    }
    (void)db->apply(batch);
}

void seed_sessions(session::SessionStore& store) {
    const auto now = time::now();
    for (int i = 0; i < 1'000; ++i) {
        auto s = session::Session::make("sess-" + std::to_string(i), session::AgentType(session::AgentType::Kind::Claude),
                                        i < 20 ? "claude-code" : "agent-" + std::to_string(i), {}, std::nullopt);
        s.state = i < 20 ? session::SessionState::Active : session::SessionState::Terminated;
        s.privileged = i % 20 == 5;
        if (s.privileged) s.privileged_reason = "accessed sensitive path: /home/dev/.ssh/id_rsa";
        s.start_time = now - std::chrono::seconds(i);
        (void)store.create(std::move(s));
    }
}

struct World {
    std::unique_ptr<test::TempRoot> root;
    std::unique_ptr<test::ApiServer> api;
    std::unique_ptr<test::HttpClient> http;
    test::Headers auth;
};

World& world() {
    static World w = [] {
        World x;
        x.root = std::make_unique<test::TempRoot>(true, "hv-bench-monitoring");
        seed_timeline(paths::temp_dir() / "timeline", kEvents, 0, false);
        x.api = std::make_unique<test::ApiServer>();
        seed_sessions(*x.api->sessions);
        x.http = std::make_unique<test::HttpClient>(x.api->port);
        x.auth = {{"Authorization", "Bearer " + x.api->read_only}};
        return x;
    }();
    return w;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Entries of the window read through the store scan alone (no decoding, no HTTP), at most
// `limit`, as the route reads them.
size_t raw_scan(const analyzer::Timeline& tl, uint64_t limit) {
    auto scan = tl.scan_recent(86400);
    if (!scan) return 0;
    std::string value;
    size_t n = 0;
    while (n < limit) {
        auto more = scan->next(value);
        if (!more || !*more) break;
        benchmark::DoNotOptimize(value.data());
        ++n;
    }
    return n;
}

size_t raw_sessions(const session::SessionStore& store) {
    size_t n = 0;
    store.for_each([&](session::Session&& s) { n += s.id.size(); });
    return n;
}

void route_vs_raw(benchmark::State& state, const char* target, const std::function<size_t()>& raw) {
    log::Capture quiet(true);
    auto& w = world();
    std::vector<double> route_ms, raw_ms;
    size_t bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            auto r = w.http->request("GET", target, w.auth);
            route_ms.push_back(ms_since(t0));
            if (!r || r->status != 200) {
                state.SkipWithError("request failed");
                return;
            }
            bytes = r->body.size();
            t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(raw());
            raw_ms.push_back(ms_since(t0));
        }
    }
    state.counters["p50_ms"] = pct(route_ms, 0.50);
    state.counters["p99_ms"] = pct(route_ms, 0.99);
    state.counters["raw_p50_ms"] = pct(raw_ms, 0.50);
    state.counters["raw_p99_ms"] = pct(raw_ms, 0.99);
    state.counters["goal_p50_ms"] = 2 * pct(raw_ms, 0.50) + 1;
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_Events1000(benchmark::State& s) {
    route_vs_raw(s, "/api/v1/events?limit=1000", [] { return raw_scan(*world().api->timeline, 1000); });
}
void BM_EventsDnsQuery100(benchmark::State& s) {
    route_vs_raw(s, "/api/v1/events?kind=dns_query&limit=100", [] { return raw_scan(*world().api->timeline, 1000); });
}
void BM_Threats(benchmark::State& s) {
    route_vs_raw(s, "/api/v1/threats", [] { return raw_scan(*world().api->timeline, UINT64_MAX); });
}
void BM_ShadowAi(benchmark::State& s) {
    route_vs_raw(s, "/api/v1/shadow-ai", [] {
        return raw_scan(*world().api->timeline, 50'000) + raw_sessions(*world().api->sessions);
    });
}
void BM_Nhi(benchmark::State& s) {
    route_vs_raw(s, "/api/v1/nhi", [] { return raw_sessions(*world().api->sessions); });
}

long status_kib(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::string(name).size()));
    return -1;
}

// GET on a fresh connection ("Connection: close"), the reply read and thrown away.
size_t get_discarding(uint16_t port, const std::string& target, const std::string& token) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return 0;
    }
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                            "\r\nConnection: close\r\n\r\n";
    (void)::write(fd, req.data(), req.size());
    char buf[16384];
    size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    ::close(fd);
    return total;
}

void BM_ThreatsReplyRss(benchmark::State& state) {
    log::Capture quiet(true);
    test::TempRoot root(true, "hv-bench-threats-rss");
    // 25,000 denied events of about 2 KB each: a reply of about 50 MB.
    seed_timeline(paths::temp_dir() / "timeline", 25'000, 2'250, true);
    test::ApiServer api;
    size_t bytes = 0;
    long growth = 0;
    for (auto _ : state) {
        (void)get_discarding(api.port, "/api/v1/events?limit=1", api.read_only);  // warm the pools
        const long before = status_kib("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5";
        bytes = get_discarding(api.port, "/api/v1/threats", api.read_only);
        growth = status_kib("VmHWM:") - before;
    }
    state.counters["reply_mb"] = static_cast<double>(bytes) / 1e6;
    state.counters["rss_growth_mib"] = static_cast<double>(growth) / 1024.0;
    state.counters["goal_mib"] = 16;
}

}  // namespace

BENCHMARK(BM_Events1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventsDnsQuery100)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Threats)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShadowAi)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nhi)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreatsReplyRss)->Iterations(1)->Unit(benchmark::kMillisecond);
