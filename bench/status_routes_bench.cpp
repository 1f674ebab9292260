// The health and status routes.
//
// Daemon cases (the representative ones): the real halvorin-daemon, unprivileged, on a temporary
// root with its real /proc, every engine up: the gateway, the update checker and the cloud sync
// (both against a loopback HTTPS stub, the sync every 10 s), the engine probe answered by a
// loopback listener of this process. Before the start its stores get 10,000 sessions (1,000 of
// them live, each holding a pid of its own and this process's pid, so that the reaper keeps them)
// and 1,000,000 events in 3,000 pid trees. The events are stamped within the last 50 minutes: the
// daemon's size cap never prunes the last hour, so all of them stay (older ones would be pruned to
// 100 MiB at start-up).
//
// - Route cases: four keep-alive clients at once; each alternates the route under test with the
//   bare GET /api/v1/health, so both are measured in the same run under the same load. Counters:
//   p50/p99 of the route and of the bare route (ms), and the goal (the bare route's p99 + 1 ms).
// - Feed case: 10,000 kernel messages through the daemon's kernel feed at 2,000 a second, first
//   alone, then while 200 clients keep one GET /api/v1/health/components each in flight. The
//   latency of a message runs from its write into the feed to its arrival at a socket subscriber
//   of the broadcast (so it holds the loop's whole handling of it). Counters: p50/p99 of both
//   phases, the rise of p99 (goal < 1 ms), component replies and their p99, and drops: lines the
//   feed refused, events the subscriber never saw, events the daemon did not count.
// - Feed case, burst reading: the same feed, alone and then while 200 clients send one component
//   request each at the same moment every 100 ms (a burst of 200 in flight at once; the next burst
//   starts once every reply of the last one is in). The same counters, and the feed's latency
//   over the messages written while a burst was in flight (burst_p99_ms).
// - The burst reading with the clients apart (BM_Daemon_FeedWithComponentBurstApart): the same,
//   with the 200 client threads (and the bursts' driver) on about a third of this process's CPUs
//   and the daemon, the feed's writer and the subscriber on the rest. The daemon serves the same
//   requests; the reading shows how much of the rise under the bursts is the bench's own 200
//   threads, woken at once, competing with the kernel path for the CPUs.
//
// In-process cases (the earlier input, kept for comparison): the same routes on the in-process
// API (test::ApiServer) with 10,000 sessions, 1,000,000 events and the sync and update records.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/timeline.hpp"
#include "api/state.hpp"
#include "cloud_sync/cloud_sync.hpp"
#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "cpu_placement.hpp"
#include "common/paths.hpp"
#include "session/store.hpp"
#include "store/store.hpp"
#include "support/api/api_server.hpp"
#include "support/api_daemon.hpp"
#include "support/ed25519_signer.hpp"
#include "support/http_client.hpp"
#include "support/net.hpp"
#include "support/stub_server.hpp"
#include "support/temp.hpp"
#include "updater/updater.hpp"

using namespace hv;
namespace fs = std::filesystem;

namespace {

constexpr int kEvents = 1'000'000;
constexpr uint32_t kPids = 3'000;
constexpr uint32_t kFirstEventPid = 20'000;
constexpr int kSessions = 10'000;
constexpr int kLive = 1'000;
constexpr int kClients = 4;
constexpr int kRounds = 250;  // per client and iteration
// Pids of the live sessions (above any real pid: /proc has none of them).
constexpr uint32_t kFirstLivePid = 4'000'000;

// Events spread over 3,000 ms per 1,000,000: 50 minutes back from now at most.
constexpr auto kEventSpacing = std::chrono::microseconds(3000);

void seed_timeline(const fs::path& dir) {
    auto db = store::Db::open(dir);
    if (!db) throw std::runtime_error(db.error().to_string());
    const auto now = time::now();
    std::vector<store::Tree> trees;
    for (uint32_t p = 0; p < kPids; ++p) trees.push_back(*db->open_tree("pid:" + std::to_string(kFirstEventPid + p)));
    store::Batch batch;
    for (int i = 0; i < kEvents; ++i) {
        SecurityEvent e;
        e.pid = kFirstEventPid + static_cast<uint32_t>(i) % kPids;
        e.timestamp = now - kEventSpacing * i;
        e.id = std::to_string(e.pid) + "-" + std::to_string(time::unix_nanos(e.timestamp));
        e.process = "claude";
        e.kind = EventKind::FileWrite;
        e.target = "/home/dev/project/src/file" + std::to_string(i % 977) + ".rs";
        e.allowed = i % 10 != 3;
        batch.insert(trees[e.pid - kFirstEventPid], analyzer::Timeline::time_key(e.timestamp), e.to_json());
        if (batch.size() >= 10'000) {
            (void)db->apply(batch);
            batch.clear();
        }
    }
    (void)db->apply(batch);
}

// `live_pids`: the pids a live session holds besides its own (none: no pids at all).
void seed_sessions(session::SessionStore& store, const std::vector<uint32_t>& live_pids = {}, bool own_pid = false) {
    const auto now = time::now();
    for (int i = 0; i < kSessions; ++i) {
        auto s = session::Session::make("sess-" + std::to_string(i), session::AgentType(session::AgentType::Kind::Claude),
                                        "agent-" + std::to_string(i), {}, std::nullopt);
        s.state = i < kLive ? session::SessionState::Active : session::SessionState::Terminated;
        s.start_time = now - std::chrono::seconds(i);
        if (i < kLive && own_pid) {
            s.pids.push_back(kFirstLivePid + static_cast<uint32_t>(i));
            s.pids.insert(s.pids.end(), live_pids.begin(), live_pids.end());
        }
        (void)store.create(std::move(s));
    }
}

// A loopback listener for the engine probe; with `serve`, a thread accepts and closes every
// connection, so the backlog never fills however long the run.
struct EngineListener {
    int fd = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::thread acceptor;
    explicit EngineListener(bool serve = false) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4096);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        if (serve)
            acceptor = std::thread([this] {
                while (!stop.load()) {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 100) > 0) drain();
                }
            });
    }
    ~EngineListener() {
        stop = true;
        if (acceptor.joinable()) acceptor.join();
        ::close(fd);
    }
    // The probe's connections are never served; they are let go here.
    void drain() {
        for (;;) {
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) return;
            ::close(c);
        }
    }
};

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Four keep-alive clients, each alternating `target` with the bare liveness route.
void route_beside_bare(benchmark::State& state, std::uint16_t port, const std::string& token, const char* target,
                       const std::function<void()>& between_runs) {
    std::vector<double> route_ms, bare_ms;
    std::mutex mu;
    bool failed = false;
    for (auto _ : state) {
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&] {
                test::HttpClient http(port);
                const test::Headers auth{{"Authorization", "Bearer " + token}};
                std::vector<double> mine, bare;
                for (int i = 0; i < kRounds; ++i) {
                    auto t0 = std::chrono::steady_clock::now();
                    auto r = http.request("GET", target, auth);
                    mine.push_back(ms_since(t0));
                    t0 = std::chrono::steady_clock::now();
                    auto b = http.request("GET", "/api/v1/health", {});
                    bare.push_back(ms_since(t0));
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
        if (between_runs) between_runs();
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

// ---------------------------------------------------------------------------------------------
// The real daemon.

constexpr int kFeedMessages = 10'000;
constexpr int kFeedPerSecond = 2'000;
constexpr uint32_t kFeedPids = 300;  // of the live sessions' pids
constexpr int kComponentClients = 200;

struct DaemonWorld {
    std::unique_ptr<test::StubServer> stub;
    std::unique_ptr<test::TempDir> ca_dir;
    std::unique_ptr<test::Ed25519Signer> signer;
    std::unique_ptr<EngineListener> engine;
    std::unique_ptr<test::ApiDaemon> daemon;
    std::string token;
    double seed_s = 0;
    double start_s = 0;
    int feed_round = 0;
};

void give_to_nobody(const fs::path& p) {
    ::lchown(p.c_str(), 65534, 65534);
    if (!fs::is_directory(p) || fs::is_symlink(p)) return;
    for (const auto& e : fs::recursive_directory_iterator(p)) ::lchown(e.path().c_str(), 65534, 65534);
}

void seed_daemon_stores(const fs::path& dir) {
    const fs::path sessions_dir = dir / "halvorin-sessions";
    const fs::path var = dir / "root/var";
    {
        auto sessions = session::SessionStore::open(sessions_dir);
        if (!sessions) throw std::runtime_error(sessions.error().to_string());
        seed_sessions(**sessions, {static_cast<uint32_t>(::getpid())}, true);
    }
    seed_timeline(var / "lib/halvorin/timeline");
    fs::create_directories(dir / "root/etc");
    test::write_file(dir / "root/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534::/:/bin/false\n");
    // An unprivileged daemon owns its stores.
    if (::geteuid() == 0) {
        give_to_nobody(sessions_dir);
        give_to_nobody(var);
    }
}

DaemonWorld& daemon_world() {
    static DaemonWorld w = [] {
        DaemonWorld x;
        log::set_filter("error");
        x.stub = std::make_unique<test::StubServer>(test::StubServer::Options{.tls = true});
        x.signer = std::make_unique<test::Ed25519Signer>();
        const nlohmann::ordered_json payload = {{"version", "0.1.0"},
                                                {"platform", "linux-x86_64"},
                                                {"download_url", x.stub->url("/bin")},
                                                {"sha256", digest::sha256_hex("x")},
                                                {"size_bytes", 1},
                                                {"release_notes", "Current"}};
        x.stub->on("GET", "/manifest.json",
                   test::StubReply{.body = nlohmann::ordered_json{{"payload", payload},
                                                                  {"signature", x.signer->sign_hex(payload.dump())}}
                                               .dump()});
        x.stub->on("POST", "/api/v1/ingest", test::StubReply{.body = R"({"status":"ok"})"});
        // The daemon runs as nobody: the authority's certificate where it can read it.
        x.ca_dir = std::make_unique<test::TempDir>("hv-bench-status-ca");
        ::chmod(x.ca_dir->path().c_str(), 0755);
        const fs::path ca = x.ca_dir->write("ca.pem", x.stub->ca()->cert_pem());
        ::chmod(ca.c_str(), 0644);
        x.engine = std::make_unique<EngineListener>(true);

        test::ApiDaemon::Options o;
        o.real_proc = true;
        o.config = "\n[gateway]\nenabled = true\n"
                   "\n[updater]\nenabled = true\nmanifest_url = \"" +
                   x.stub->url("/manifest.json") + "\"\ncheck_interval_secs = 30\npublic_key_hex = \"" +
                   x.signer->public_key_hex() +
                   "\"\n"
                   "\n[cloud_sync]\nenabled = true\nsync_interval_secs = 10\n"
                   "\n[console]\nurl = \"" +
                   x.stub->url("", "127.0.0.1") + "\"\nregistration_token = \"t\"\n";
        o.env["SSL_CERT_FILE"] = ca.string();
        o.env["HV_LLAMA_URL"] = "http://127.0.0.1:" + std::to_string(x.engine->port) + "/v1";
        double seed_s = 0;
        o.before_start = [&seed_s](const fs::path& dir) {
            const auto t0 = std::chrono::steady_clock::now();
            seed_daemon_stores(dir);
            seed_s = ms_since(t0) / 1000.0;
        };
        const auto t0 = std::chrono::steady_clock::now();
        x.daemon = std::make_unique<test::ApiDaemon>(std::move(o));
        const auto t1 = std::chrono::steady_clock::now();
        if (!x.daemon->start(std::chrono::minutes(5))) throw std::runtime_error("daemon did not start:\n" + x.daemon->log());
        x.seed_s = seed_s;
        x.start_s = ms_since(t1) / 1000.0;
        (void)t0;
        x.token = x.daemon->read_only_token();
        if (x.token.empty()) x.token = x.daemon->token();
        return x;
    }();
    return w;
}

void daemon_route(benchmark::State& state, const char* target) {
    auto& w = daemon_world();
    route_beside_bare(state, w.daemon->port(), w.token, target, {});
    if (!w.daemon->alive()) state.SkipWithError("the daemon ended");
    state.counters["seed_s"] = w.seed_s;
    state.counters["daemon_start_s"] = w.start_s;
}

void BM_Daemon_Status(benchmark::State& s) { daemon_route(s, "/api/v1/status"); }
void BM_Daemon_HealthDetailed(benchmark::State& s) { daemon_route(s, "/api/v1/health/detailed"); }
void BM_Daemon_HealthComponents(benchmark::State& s) { daemon_route(s, "/api/v1/health/components"); }
void BM_Daemon_HealthBare(benchmark::State& s) { daemon_route(s, "/api/v1/health"); }

std::string feed_marker(int round) { return "/home/dev/project/feed" + std::to_string(round) + "/"; }

std::string feed_line(int round, int i) {
    const uint32_t pid = kFirstLivePid + static_cast<uint32_t>(i) % kFeedPids;
    return R"({"process":"claude","pid":)" + std::to_string(pid) + R"(,"event_type":1,"path":")" + feed_marker(round) +
           std::to_string(i) + R"(.rs","uid":1000,"blocked":0})" + "\n";
}

struct FeedRun {
    std::vector<double> latency_ms;
    // Per message: when it was written, whether and when the subscriber saw it.
    std::vector<std::chrono::steady_clock::time_point> sent, seen;
    std::vector<char> got;
    std::string refused;   // the feed's error lines
    int unseen = 0;        // never reached the subscriber
    uint64_t counted = 0;  // events_total rise
};

uint64_t events_total(const DaemonWorld& w) {
    auto r = test::http_request(w.daemon->port(), "GET", "/api/v1/status", {{"Authorization", "Bearer " + w.token}});
    if (!r || r->status != 200) return 0;
    return json::Value::parse(r->body)["events_total"].get<uint64_t>();
}

// One round of the feed: every message written at its time, its arrival read off the broadcast.
FeedRun feed_round(DaemonWorld& w) {
    const int round = w.feed_round++;
    const std::string marker = feed_marker(round);
    FeedRun out;
    std::vector<std::chrono::steady_clock::time_point> sent(kFeedMessages), seen(kFeedMessages);
    std::vector<char> got(kFeedMessages, 0);
    const uint64_t total0 = events_total(w);

    test::UnixClient sub(w.daemon->socket_path(), std::chrono::seconds(5));
    sub.send("{\"type\":\"subscribe\"}\n");
    (void)sub.read_line();  // {"type":"subscribed"}
    std::atomic<int> arrived{0};
    std::thread reader([&] {
        while (arrived.load() < kFeedMessages) {
            const std::string line = sub.read_line();
            if (line.empty()) return;  // the 5 s receive timeout: nothing more comes
            const auto at = line.find(marker);
            if (at == std::string::npos) continue;
            const auto now = std::chrono::steady_clock::now();
            auto v = json::Value::parse(line, nullptr, false);
            if (!v.is_object() || v["type"] != "event" || !v["payload"]["target"].is_string()) continue;
            const std::string target = v["payload"]["target"].get<std::string>();
            if (!target.starts_with(marker)) continue;
            const int i = std::atoi(target.c_str() + marker.size());
            if (i < 0 || i >= kFeedMessages || got[i]) continue;
            got[i] = 1;
            seen[i] = now;
            arrived.fetch_add(1);
        }
    });

    test::UnixClient feed(w.daemon->root() / "kernel-feed.sock", std::chrono::seconds(30));
    const auto t0 = std::chrono::steady_clock::now();
    const auto step = std::chrono::nanoseconds(1'000'000'000 / kFeedPerSecond);
    for (int i = 0; i < kFeedMessages; ++i) {
        std::this_thread::sleep_until(t0 + step * i);
        const std::string line = feed_line(round, i);
        sent[i] = std::chrono::steady_clock::now();
        feed.send(line);
    }
    feed.shut_write();
    out.refused = feed.read_all();
    reader.join();
    for (int i = 0; i < kFeedMessages; ++i) {
        if (!got[i]) {
            ++out.unseen;
            continue;
        }
        out.latency_ms.push_back(std::chrono::duration<double, std::milli>(seen[i] - sent[i]).count());
    }
    // The count is raised before the broadcast: by now every handled event is in it.
    out.counted = events_total(w) - total0;
    out.sent = std::move(sent);
    out.seen = std::move(seen);
    out.got = std::move(got);
    return out;
}

// 200 clients, each keeping one component request in flight until `stop`.
struct ComponentLoad {
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::atomic<uint64_t> failed{0};
    std::mutex mu;
    std::vector<double> reply_ms;
    std::vector<std::thread> clients;

    explicit ComponentLoad(std::uint16_t port) {
        for (int c = 0; c < kComponentClients; ++c)
            clients.emplace_back([this, port] {
                test::HttpClient http(port, "127.0.0.1", std::chrono::seconds(30));
                std::vector<double> mine;
                bool first = true;
                while (!stop.load()) {
                    const auto t0 = std::chrono::steady_clock::now();
                    auto r = http.request("GET", "/api/v1/health/components");
                    if (!first) mine.push_back(ms_since(t0));
                    if (first) ready.fetch_add(1);
                    first = false;
                    if (!r || r->status != 200) {
                        failed.fetch_add(1);
                        http.close();
                    }
                }
                std::lock_guard lk(mu);
                reply_ms.insert(reply_ms.end(), mine.begin(), mine.end());
            });
    }
    void wait_ready() {
        while (ready.load() < kComponentClients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void finish() {
        stop = true;
        for (auto& t : clients) t.join();
        clients.clear();
    }
    ~ComponentLoad() {
        if (!clients.empty()) finish();
    }
};

// 200 clients on keep-alive connections, each sending one component request per burst: all at
// once every `kBurstEvery`, the next burst not before every reply of the last one is in.
constexpr auto kBurstEvery = std::chrono::milliseconds(100);

struct ComponentBursts {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t generation = 0;  // raised for each burst
    bool stop = false;
    int outstanding = 0;
    std::atomic<int> ready{0};
    std::atomic<uint64_t> failed{0};
    std::vector<double> reply_ms;
    // When each burst began and when its last reply came in.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> windows;
    std::vector<std::thread> clients;
    std::thread driver;

    // `cpus`: where the clients and the driver run (null: where this thread may).
    explicit ComponentBursts(std::uint16_t port, const cpu_set_t* cpus = nullptr) : cpus_(cpus) {
        for (int c = 0; c < kComponentClients; ++c)
            clients.emplace_back([this, port] {
                place_here();
                test::HttpClient http(port, "127.0.0.1", std::chrono::seconds(30));
                // One request first, so that every connection is open before the first burst.
                if (auto r = http.request("GET", "/api/v1/health/components"); !r || r->status != 200) failed.fetch_add(1);
                ready.fetch_add(1);
                std::vector<double> mine;
                uint64_t seen = 0;
                for (;;) {
                    {
                        std::unique_lock lk(mu);
                        cv.wait(lk, [&] { return stop || generation != seen; });
                        if (stop) break;
                        seen = generation;
                    }
                    const auto t0 = std::chrono::steady_clock::now();
                    auto r = http.request("GET", "/api/v1/health/components");
                    mine.push_back(ms_since(t0));
                    if (!r || r->status != 200) {
                        failed.fetch_add(1);
                        http.close();
                    }
                    std::lock_guard lk(mu);
                    if (--outstanding == 0) {
                        windows.back().second = std::chrono::steady_clock::now();
                        cv.notify_all();
                    }
                }
                std::lock_guard lk(mu);
                reply_ms.insert(reply_ms.end(), mine.begin(), mine.end());
            });
    }
    void wait_ready() {
        while (ready.load() < kComponentClients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Bursts until finish().
    void start() {
        driver = std::thread([this] {
            place_here();
            auto next = std::chrono::steady_clock::now();
            for (;;) {
                std::this_thread::sleep_until(next);
                std::unique_lock lk(mu);
                if (stop) return;
                outstanding = kComponentClients;
                windows.emplace_back(std::chrono::steady_clock::now(), std::chrono::steady_clock::time_point::max());
                ++generation;
                cv.notify_all();
                cv.wait(lk, [&] { return stop || outstanding == 0; });
                if (stop) return;
                next += kBurstEvery;
                next = std::max(next, std::chrono::steady_clock::now());
            }
        });
    }
    void finish() {
        {
            std::unique_lock lk(mu);
            // The burst in flight completes first.
            cv.wait(lk, [&] { return outstanding == 0; });
            stop = true;
            cv.notify_all();
        }
        if (driver.joinable()) driver.join();
        for (auto& t : clients) t.join();
        clients.clear();
    }
    ~ComponentBursts() {
        if (!clients.empty()) finish();
    }

private:
    void place_here() const {
        if (cpus_) bench::place_thread(0, *cpus_);
    }
    const cpu_set_t* cpus_;
};

// The CPUs this process may use, split in two: about a third (at least one) for the component
// clients, the rest for the daemon and the feed's writer and subscriber. Empty below two CPUs.
struct CpuSplit {
    cpu_set_t all, daemon, clients;
    int daemon_count = 0, client_count = 0;
};

std::optional<CpuSplit> split_cpus() {
    const std::vector<int> cpus = bench::usable_cpus();
    if (cpus.size() < 2) return std::nullopt;
    const std::size_t for_clients = std::max<std::size_t>(1, cpus.size() / 3);
    const std::size_t for_daemon = cpus.size() - for_clients;
    CpuSplit s;
    s.all = bench::cpu_set_of(cpus, 0, cpus.size());
    s.daemon = bench::cpu_set_of(cpus, 0, for_daemon);
    s.clients = bench::cpu_set_of(cpus, for_daemon, cpus.size());
    s.daemon_count = static_cast<int>(for_daemon);
    s.client_count = static_cast<int>(for_clients);
    return s;
}

// What both feed cases report: the feed's latency alone and under the load, the component
// replies, and the drops counted three ways.
struct FeedTally {
    std::vector<double> alone, loaded, replies;
    uint64_t refused = 0, unseen = 0, uncounted = 0, failed = 0;

    template <class Load>
    void add(const FeedRun& a, const FeedRun& b, const Load& load) {
        for (const auto* r : {&a, &b}) {
            refused += static_cast<uint64_t>(std::count(r->refused.begin(), r->refused.end(), '\n'));
            unseen += static_cast<uint64_t>(r->unseen);
            if (r->counted < kFeedMessages) uncounted += kFeedMessages - r->counted;
        }
        alone.insert(alone.end(), a.latency_ms.begin(), a.latency_ms.end());
        loaded.insert(loaded.end(), b.latency_ms.begin(), b.latency_ms.end());
        replies.insert(replies.end(), load.reply_ms.begin(), load.reply_ms.end());
        failed += load.failed.load();
    }
    void report(benchmark::State& state) const {
        state.counters["alone_p50_ms"] = pct(alone, 0.50);
        state.counters["alone_p99_ms"] = pct(alone, 0.99);
        state.counters["loaded_p50_ms"] = pct(loaded, 0.50);
        state.counters["loaded_p99_ms"] = pct(loaded, 0.99);
        state.counters["p99_rise_ms"] = pct(loaded, 0.99) - pct(alone, 0.99);
        state.counters["components_replies"] = static_cast<double>(replies.size());
        state.counters["components_p99_ms"] = pct(replies, 0.99);
        state.counters["components_failed"] = static_cast<double>(failed);
        state.counters["drop_refused"] = static_cast<double>(refused);
        state.counters["drop_unseen"] = static_cast<double>(unseen);
        state.counters["drop_uncounted"] = static_cast<double>(uncounted);
    }
};

// `split`: the component clients on CPUs apart from the daemon's (and the feed's writer and
// subscriber, which run on this thread and one it starts); null: all on every CPU this process may use.
void feed_with_component_bursts(benchmark::State& state, const CpuSplit* split) {
    auto& w = daemon_world();
    if (split) {
        bench::place_process(w.daemon->pid(), split->daemon);
        bench::place_thread(0, split->daemon);
    }
    FeedTally tally;
    std::vector<double> in_burst;
    uint64_t bursts = 0;
    for (auto _ : state) {
        auto a = feed_round(w);
        ComponentBursts load(w.daemon->port(), split ? &split->clients : nullptr);
        load.wait_ready();
        load.start();
        auto b = feed_round(w);
        load.finish();
        tally.add(a, b, load);
        for (size_t i = 0; i < b.sent.size(); ++i) {
            if (!b.got[i]) continue;
            const auto at = b.sent[i];
            const bool inside = std::any_of(load.windows.begin(), load.windows.end(),
                                            [&](const auto& win) { return at >= win.first && at <= win.second; });
            if (inside) in_burst.push_back(std::chrono::duration<double, std::milli>(b.seen[i] - at).count());
        }
        bursts += load.windows.size();
    }
    if (split) {
        bench::place_process(w.daemon->pid(), split->all);
        bench::place_thread(0, split->all);
        state.counters["daemon_cpus"] = split->daemon_count;
        state.counters["client_cpus"] = split->client_count;
    }
    if (!w.daemon->alive()) state.SkipWithError("the daemon ended");
    tally.report(state);
    state.counters["burst_msgs"] = static_cast<double>(in_burst.size());
    state.counters["burst_p99_ms"] = pct(in_burst, 0.99);
    state.counters["bursts"] = static_cast<double>(bursts);
}

void BM_Daemon_FeedWithComponentBurst(benchmark::State& state) { feed_with_component_bursts(state, nullptr); }

// The same bursts with the 200 clients' threads on CPUs of their own: on a loaded machine the
// bench's 200 threads, woken at once, otherwise compete for the CPUs with the daemon's kernel
// path (and with the feed's writer and subscriber that time it). The daemon serves the same
// requests; only where the clients run differs.
void BM_Daemon_FeedWithComponentBurstApart(benchmark::State& state) {
    const auto split = split_cpus();
    if (!split) {
        state.SkipWithError("fewer than two CPUs");
        return;
    }
    feed_with_component_bursts(state, &*split);
}

void BM_Daemon_FeedWithComponentRequests(benchmark::State& state) {
    auto& w = daemon_world();
    FeedTally tally;
    for (auto _ : state) {
        auto a = feed_round(w);
        ComponentLoad load(w.daemon->port());
        load.wait_ready();
        auto b = feed_round(w);
        load.finish();
        tally.add(a, b, load);
    }
    if (!w.daemon->alive()) state.SkipWithError("the daemon ended");
    tally.report(state);
}

// ---------------------------------------------------------------------------------------------
// The in-process API (the earlier input).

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

void in_process_route(benchmark::State& state, const char* target) {
    log::Capture quiet(true);
    auto& w = world();
    route_beside_bare(state, w.api->port, w.token, target, [&w] { w.engine->drain(); });
}

void BM_InProcess_Status(benchmark::State& s) { in_process_route(s, "/api/v1/status"); }
void BM_InProcess_HealthDetailed(benchmark::State& s) { in_process_route(s, "/api/v1/health/detailed"); }
void BM_InProcess_HealthComponents(benchmark::State& s) { in_process_route(s, "/api/v1/health/components"); }
void BM_InProcess_HealthBare(benchmark::State& s) { in_process_route(s, "/api/v1/health"); }

}  // namespace

BENCHMARK(BM_Daemon_Status)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Daemon_HealthDetailed)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Daemon_HealthComponents)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Daemon_HealthBare)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Daemon_FeedWithComponentRequests)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Daemon_FeedWithComponentBurst)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Daemon_FeedWithComponentBurstApart)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InProcess_Status)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InProcess_HealthDetailed)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InProcess_HealthComponents)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InProcess_HealthBare)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
