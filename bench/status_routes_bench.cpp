// The health and status routes on the in-process API with 10,000 stored sessions (1,000 live),
// 1,000,000 stored events in 3,000 pid trees, the cloud-sync and update records present and the
// engine probe answered by a loopback listener. Four keep-alive clients run at once; each
// alternates the route under test with the bare GET /api/v1/health, so both are measured in the
// same run under the same load. Counters: p50/p99 of the route and of the bare route (ms), and
// the goal (the bare route's p99 + 1 ms).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/timeline.hpp"
#include "api/state.hpp"
#include "cloud_sync/cloud_sync.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "session/store.hpp"
#include "store/store.hpp"
#include "support/api/api_server.hpp"
#include "support/http_client.hpp"
#include "support/temp.hpp"
#include "updater/updater.hpp"

using namespace hv;

namespace {

constexpr int kEvents = 1'000'000;
constexpr uint32_t kPids = 3'000;
constexpr int kSessions = 10'000;
constexpr int kLive = 1'000;
constexpr int kClients = 4;
constexpr int kRounds = 250;  // per client and iteration

void seed_timeline(const std::filesystem::path& dir) {
    auto db = store::Db::open(dir);
    if (!db) throw std::runtime_error(db.error().to_string());
    const auto now = time::now();
    std::vector<store::Tree> trees;
    for (uint32_t p = 0; p < kPids; ++p) trees.push_back(*db->open_tree("pid:" + std::to_string(20'000 + p)));
    store::Batch batch;
    for (int i = 0; i < kEvents; ++i) {
        SecurityEvent e;
        e.id = "bench-" + std::to_string(i);
        e.pid = 20'000 + static_cast<uint32_t>(i) % kPids;
        e.process = "claude";
        e.kind = EventKind::FileWrite;
        e.target = "/home/dev/project/src/file" + std::to_string(i % 977) + ".rs";
        e.allowed = i % 10 != 3;
        e.timestamp = now - std::chrono::milliseconds(i);
        batch.insert(trees[e.pid - 20'000], analyzer::Timeline::time_key(e.timestamp), e.to_json());
        if (batch.size() >= 10'000) {
            (void)db->apply(batch);
            batch.clear();
        }
    }
    (void)db->apply(batch);
}

void seed_sessions(session::SessionStore& store) {
    const auto now = time::now();
    for (int i = 0; i < kSessions; ++i) {
        auto s = session::Session::make("sess-" + std::to_string(i), session::AgentType(session::AgentType::Kind::Claude),
                                        "agent-" + std::to_string(i), {}, std::nullopt);
        s.state = i < kLive ? session::SessionState::Active : session::SessionState::Terminated;
        s.start_time = now - std::chrono::seconds(i);
        (void)store.create(std::move(s));
    }
}

struct EngineListener {
    int fd = -1;
    std::uint16_t port = 0;
    EngineListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4096);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // The probe's connections are never served; they are let go here between runs.
    void drain() {
        for (;;) {
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) return;
            ::close(c);
        }
    }
};

struct World {
    std::unique_ptr<test::TempRoot> root;
    std::unique_ptr<EngineListener> engine;
    std::unique_ptr<test::ApiServer> api;
    std::string token;
};

World& world() {
    static World w = [] {
        World x;
        x.root = std::make_unique<test::TempRoot>(true, "hv-bench-status");
        x.engine = std::make_unique<EngineListener>();
        ::fcntl(x.engine->fd, F_SETFL, O_NONBLOCK);
        x.root->set_env("HV_LLAMA_URL", "http://127.0.0.1:" + std::to_string(x.engine->port) + "/v1");
        seed_timeline(paths::temp_dir() / "timeline");
        test::ApiServer::Options o;
        o.prepare = [](api::ApiState& s) {
            s.cloud_sync_status = std::make_shared<cloud_sync::SyncStatus>();
            s.update_status = std::make_shared<updater::UpdateStatus>();
            s.subscriber_count = [] { return std::size_t{1}; };
        };
        x.api = std::make_unique<test::ApiServer>(std::move(o));
        seed_sessions(*x.api->sessions);
        x.token = x.api->read_only;
        return x;
    }();
    return w;
}

double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void route_beside_bare(benchmark::State& state, const char* target) {
    log::Capture quiet(true);
    auto& w = world();
    std::vector<double> route_ms, bare_ms;
    std::mutex mu;
    bool failed = false;
    for (auto _ : state) {
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&] {
                test::HttpClient http(w.api->port);
                const test::Headers auth{{"Authorization", "Bearer " + w.token}};
                std::vector<double> mine, bare;
                for (int i = 0; i < kRounds; ++i) {
                    auto t0 = std::chrono::steady_clock::now();
                    auto r = http.request("GET", target, auth);
                    mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                    t0 = std::chrono::steady_clock::now();
                    auto b = http.request("GET", "/api/v1/health", {});
                    bare.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                    if (!r || r->status != 200 || !b || b->status != 200) {
                        std::lock_guard lk(mu);
                        failed = true;
                        return;
                    }
                }
                std::lock_guard lk(mu);
                route_ms.insert(route_ms.end(), mine.begin(), mine.end());
                bare_ms.insert(bare_ms.end(), bare.begin(), bare.end());
            });
        }
        for (auto& t : clients) t.join();
        w.engine->drain();
        if (failed) {
            state.SkipWithError("request failed");
            return;
        }
    }
    state.counters["p50_ms"] = pct(route_ms, 0.50);
    state.counters["p99_ms"] = pct(route_ms, 0.99);
    state.counters["bare_p50_ms"] = pct(bare_ms, 0.50);
    state.counters["bare_p99_ms"] = pct(bare_ms, 0.99);
    state.counters["goal_p99_ms"] = pct(bare_ms, 0.99) + 1.0;
}

void BM_Status(benchmark::State& s) { route_beside_bare(s, "/api/v1/status"); }
void BM_HealthDetailed(benchmark::State& s) { route_beside_bare(s, "/api/v1/health/detailed"); }
void BM_HealthComponents(benchmark::State& s) { route_beside_bare(s, "/api/v1/health/components"); }
void BM_HealthBare(benchmark::State& s) { route_beside_bare(s, "/api/v1/health"); }

}  // namespace

BENCHMARK(BM_Status)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HealthDetailed)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HealthComponents)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HealthBare)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
