// The proxy-event pipeline on real parts, each figure beside its baseline in the same run:
//   ProxyPipeline/siem:0   events/s through proxy_event_pipeline: the timeline on a temporary
//                          directory, one socket subscriber draining, no SIEM target
//   ProxyPipeline/siem:1   the same with a SIEM target that accepts connections and never reads
//   RawSqliteInsert        the same rows inserted into SQLite one row per commit (WAL, NORMAL)
//   Burst                  3 producers offer 10,000 events within 1 s to the 256-place queue with
//                          try_send, as the proxies do: events/s and drops
//   ThreatDelivery         privilege-escalation threats built, broadcast and queued for the SIEM
#include <netinet/in.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "analyzer/timeline.hpp"
#include "common/async.hpp"
#include "common/log.hpp"
#include "ipc/server.hpp"
#include "main/socket_server.hpp"
#include "pipeline/tasks.hpp"
#include "pipeline/threats.hpp"
#include "policy/network.hpp"
#include "siem/siem.hpp"
#include "support/net.hpp"

using namespace hv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kEventsPerRound = 10'000;
constexpr std::size_t kQueueCapacity = 256;

fs::path make_temp_dir() {
    std::string t = (fs::temp_directory_path() / "hv-bench-pipeline-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    return t;
}

// Rows as the proxies make them: distinct ids and times, a few dozen pids.
std::vector<SecurityEvent> make_events(std::size_t n, uint64_t round) {
    std::vector<SecurityEvent> out(n);
    const auto base = time::now();
    for (std::size_t i = 0; i < n; ++i) {
        SecurityEvent& e = out[i];
        e.id = "gw-req-" + std::to_string(round) + "-" + std::to_string(i);
        e.kind = EventKind::LlmRequest;
        e.pid = 20'000 + static_cast<uint32_t>(i % 40);
        e.uid = 1000;
        e.process = "claude";
        e.target = "api.anthropic.com:443";
        e.allowed = (i % 10) != 0;
        e.timestamp = base + std::chrono::nanoseconds(i);
        e.llm_context = LlmContext{"anthropic", "claude-opus", std::nullopt, std::nullopt, std::nullopt, base};
    }
    return out;
}

// A TCP listener that never accepts: connections complete in the backlog and are never read.
class MuteListener {
public:
    MuteListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        port_ = ntohs(a.sin_port);
    }
    ~MuteListener() { ::close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/services/collector/event"; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The daemon's socket server (with its timeline) on a temporary root, one subscriber that drains
// every line on a thread of its own, and a SIEM forwarder.
struct Rig {
    explicit Rig(bool mute_siem) {
        ::setenv("HALVORIN_TEST_ROOT", (dir / "root").c_str(), 1);
        auto built = async::Runtime::build(async::Runtime::Options{2, 2});
        if (!built) std::abort();
        rt = std::move(*built);
        auto bound = daemon::bind_socket_server(rt->executor(), rt->blocking_executor(), dir / "d.sock",
                                                std::make_shared<policy::NetworkPolicy>(), nullptr, nullptr);
        if (!bound) std::abort();
        socket = std::move(*bound);
        config::SiemConfig cfg;
        if (mute_siem) {
            cfg.targets = {config::SiemTarget{config::SiemTarget::Splunk{mute.url(), "tok", std::nullopt}}};
            cfg.enabled = true;
        }
        siem = siem::SiemForwarder::create(rt->executor(), std::move(cfg));
        subscriber = std::make_unique<test::UnixClient>(dir / "d.sock", std::chrono::seconds(2));
        subscriber->send("{\"type\":\"subscribe\"}\n");
        subscriber->read_line();
        drain = std::thread([this] {
            char buf[1 << 16];
            while (!stop) {
                const ssize_t n = ::recv(subscriber->fd(), buf, sizeof buf, 0);
                if (n > 0) received_bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
            }
        });
        auto [t, r] = async::make_queue<SecurityEvent>(rt->executor(), kQueueCapacity);
        tx = std::move(t);
        async::spawn(rt->executor(),
                     pipeline::proxy_event_pipeline(std::move(r), socket.timeline, total, blocked, siem, socket.ipc),
                     "proxy_event_pipeline");
    }
    ~Rig() {
        tx.reset();
        stop = true;
        socket.ipc->stop();
        drain.join();
        subscriber.reset();
        siem.reset();  // before the runtime its tasks run on
        rt->shutdown(2s);
        rt.reset();
        socket = {};
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void wait_for_total(uint64_t n) const {
        while (total->load(std::memory_order_relaxed) < n) std::this_thread::sleep_for(50us);
    }

    fs::path dir = make_temp_dir();
    MuteListener mute;
    std::unique_ptr<async::Runtime> rt;
    daemon::SocketServer socket;
    std::shared_ptr<siem::SiemForwarder> siem;
    std::unique_ptr<test::UnixClient> subscriber;
    std::thread drain;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received_bytes{0};
    pipeline::Counter total = std::make_shared<std::atomic<uint64_t>>(0);
    pipeline::Counter blocked = std::make_shared<std::atomic<uint64_t>>(0);
    async::Sender<SecurityEvent> tx;
};

void BM_ProxyPipeline(benchmark::State& state) {
    log::set_filter("error");  // the pipeline's WARN per event would measure the terminal
    Rig rig(state.range(0) != 0);
    uint64_t round = 0, sent = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto events = make_events(kEventsPerRound, round++);
        state.ResumeTiming();
        for (auto& e : events) {
            // Waiting for room is the producer's side here: the figure is the consumer's rate.
            while (rig.tx.try_send(e) == async::TrySend::Full) std::this_thread::yield();
        }
        sent += events.size();
        rig.wait_for_total(sent);
    }
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    state.counters["siem_dropped"] = static_cast<double>(rig.siem->stats().events_dropped);
    log::set_filter("info");
}
BENCHMARK(BM_ProxyPipeline)->ArgName("siem")->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSqliteInsert(benchmark::State& state) {
    const fs::path dir = make_temp_dir();
    sqlite3* db = nullptr;
    sqlite3_open((dir / "raw.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA page_size=16384;"
                     "CREATE TABLE kv(tree TEXT NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,"
                     " PRIMARY KEY(tree, key)) WITHOUT ROWID;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv(tree, key, value) VALUES(?1, ?2, ?3)", -1, &insert, nullptr);
    uint64_t round = 0, rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto events = make_events(kEventsPerRound, round++);
        state.ResumeTiming();
        for (const auto& e : events) {
            const std::string tree = "pid:" + std::to_string(e.pid);
            const int64_t ns = time::unix_nanos(e.timestamp);
            unsigned char key[8];
            for (int b = 0; b < 8; ++b) key[b] = static_cast<unsigned char>(static_cast<uint64_t>(ns) >> (56 - 8 * b));
            const std::string value = e.to_json();
            sqlite3_bind_text(insert, 1, tree.data(), static_cast<int>(tree.size()), SQLITE_STATIC);
            sqlite3_bind_blob(insert, 2, key, 8, SQLITE_STATIC);
            sqlite3_bind_blob(insert, 3, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
            sqlite3_reset(insert);
            ++rows;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(rows));
    sqlite3_finalize(insert);
    sqlite3_close(db);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_RawSqliteInsert)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Burst(benchmark::State& state) {
    log::set_filter("error");
    Rig rig(false);
    constexpr int kProducers = 3;
    constexpr int kSlices = 100;  // one slice every 10 ms
    uint64_t round = 0, offered = 0, dropped = 0;
    for (auto _ : state) {
        const uint64_t start_total = rig.total->load();
        std::atomic<uint64_t> full{0};
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            const std::size_t share = kEventsPerRound / kProducers + (p < int(kEventsPerRound % kProducers) ? 1 : 0);
            producers.emplace_back([&, share, events = make_events(share, round * kProducers + p)] {
                const auto begin = std::chrono::steady_clock::now();
                std::size_t next = 0;
                for (int s = 1; s <= kSlices; ++s) {
                    const std::size_t until = share * s / kSlices;
                    for (; next < until; ++next)
                        if (rig.tx.try_send(events[next]) != async::TrySend::Sent) full.fetch_add(1);
                    std::this_thread::sleep_until(begin + s * 10ms);
                }
            });
        }
        for (auto& t : producers) t.join();
        ++round;
        offered += kEventsPerRound;
        dropped += full.load();
        rig.wait_for_total(start_total + kEventsPerRound - full.load());
    }
    state.SetItemsProcessed(static_cast<int64_t>(offered - dropped));
    state.counters["dropped"] = static_cast<double>(dropped);
    log::set_filter("info");
}
BENCHMARK(BM_Burst)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThreatDelivery(benchmark::State& state) {
    Rig rig(false);
    const pipeline::ThreatSinks sinks{rig.socket.ipc, rig.siem, nullptr, rig.rt->executor()};
    SecurityEvent e = make_events(1, 0)[0];
    e.kind = EventKind::ProcessExec;
    e.target = "/usr/bin/sudo";
    log::set_filter("error");  // the forwarder warns once per threat its full queue drops
    for (auto _ : state) pipeline::send_privilege_escalation(sinks, e, "sudo");
    state.SetItemsProcessed(state.iterations());
    state.counters["siem_dropped"] = static_cast<double>(rig.siem->stats().threats_dropped);
    log::set_filter("info");
}
BENCHMARK(BM_ThreatDelivery)->Iterations(200'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
