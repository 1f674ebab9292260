// The kernel-event loop: 200,000 kernel messages (70% file_open, 20% exec, 10% connect over 300
// pids, one in twenty a repeat that de-duplication drops, no timeline noise) through the loop on
// one thread, with real session and timeline stores in a temporary root (20 live sessions holding
// the pids, 5,000 ended ones, one of them with 2,000 escalations) and a socket subscriber
// draining the broadcast. Reported: events/s and loop CPU, p99 per message, queue high-water,
// de-duplication keys, peak RSS and drops by cause. Beside it, plain SQLite inserting the same
// JSON rows 1,000 per commit. And a denied-access flood of one session (see BM_DeniedFlood).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "analyzer/baseline.hpp"
#include "analyzer/correlation.hpp"
#include "analyzer/intent_diff.hpp"
#include "analyzer/observer.hpp"
#include "analyzer/timeline.hpp"
#include "common/log.hpp"
#include "audit/audit.hpp"
#include "ipc/server.hpp"
#include "main/fixed_lists.hpp"
#include "main/socket_server.hpp"
#include "pipeline/kernel_loop.hpp"
#include "policy/network.hpp"
#include "session/store.hpp"
#include "support/net.hpp"
#include "support/temp.hpp"

using namespace hv;
using ebpf_loader::DriverMessage;

namespace {

constexpr size_t kMessages = 200'000;
constexpr uint32_t kPids = 300;
constexpr uint32_t kFirstPid = 3'000'000;  // above any real pid: /proc has none of them

std::vector<DriverMessage> make_messages() {
    std::vector<DriverMessage> out;
    out.reserve(kMessages);
    for (size_t i = 0; i < kMessages; ++i) {
        if (i % 20 == 19) {
            out.push_back(out.back());
            continue;
        }
        DriverMessage m;
        m.pid = kFirstPid + static_cast<uint32_t>(i % kPids);
        m.uid = 1000;
        m.process = "claude";
        const size_t bucket = i % 10;
        if (bucket < 7) {
            m.event_type = 1;
            m.path = "/home/dev/project/src/module_" + std::to_string(i) + ".rs";
        } else if (bucket < 9) {
            m.event_type = 10;
            m.path = "/usr/bin/cargo-" + std::to_string(i);
        } else {
            m.event_type = 20;
            m.dest_ip = "198.51.100." + std::to_string(i % 250);
            m.dest_port = static_cast<uint16_t>(1024 + i % 60000);
        }
        out.push_back(std::move(m));
    }
    return out;
}

double thread_cpu_secs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void seed_sessions(session::SessionStore& store) {
    using namespace session;
    const auto claude = AgentType(AgentType::Kind::Claude);
    for (int i = 0; i < 5000; ++i) {
        auto s = Session::make("ended-" + std::to_string(i), claude, "old-agent-" + std::to_string(i), {}, std::nullopt);
        s.state = SessionState::Terminated;
        s.end_time = s.start_time;
        if (i == 0)
            for (int e = 0; e < 2000; ++e)
                s.escalations.push_back({"esc-" + std::to_string(e), s.id, "bash", "needs a package", s.start_time,
                                         std::nullopt, std::nullopt, std::nullopt});
        (void)store.create(std::move(s));
    }
    for (int i = 0; i < 20; ++i) {
        const std::string id = "live-" + std::to_string(i);
        auto s = Session::make(id, claude, "claude", {}, std::nullopt);
        s.state = SessionState::Active;
        (void)store.create(std::move(s));
        for (uint32_t p = static_cast<uint32_t>(i); p < kPids; p += 20) (void)store.register_pid(id, kFirstPid + p);
    }
}

// The socket server the loop broadcasts to, with its threads, and a subscriber that reads every
// line it sends until the rig ends (a quiet spell longer than the read timeout does not end it).
class SubscribedSocket {
public:
    explicit SubscribedSocket(std::filesystem::path path) : path_(std::move(path)) {
        ipc_thread_ = std::thread([this] { ipc_io_.run(); });
        auto bound = daemon::bind_socket_server(ipc_io_.get_executor(), blocking_.get_executor(), path_, network_,
                                                nullptr, nullptr);
        if (!bound) return;
        server_ = std::move(*bound);
        drain_ = std::thread([this] {
            test::UnixClient c(path_, std::chrono::seconds(2));
            if (!c.connected() || !c.send("{\"type\":\"subscribe\"}\n")) return;
            while (!done_.load()) {
                errno = 0;
                if (!c.read_line().empty()) {
                    received_.fetch_add(1, std::memory_order_relaxed);
                } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    break;  // the end of the stream
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the subscription is in place
    }
    ~SubscribedSocket() {
        done_ = true;
        if (server_) server_->ipc->stop();
        work_.reset();
        ipc_io_.stop();
        ipc_thread_.join();
        if (drain_.joinable()) drain_.join();
        blocking_.join();
    }
    SubscribedSocket(const SubscribedSocket&) = delete;
    SubscribedSocket& operator=(const SubscribedSocket&) = delete;

    bool ready() const { return server_.has_value(); }
    const daemon::SocketServer& server() const { return *server_; }
    uint64_t received() const { return received_.load(); }

    // The loop's handles on the server and the network policy it was bound with.
    void fill(pipeline::KernelEventLoopInputs& in) const {
        in.timeline = server_->timeline;
        in.ipc = server_->ipc;
        in.intent_diff = server_->intent_diff;
        in.network_policy = network_;
    }

private:
    std::filesystem::path path_;
    std::shared_ptr<policy::NetworkPolicy> network_ = std::make_shared<policy::NetworkPolicy>();
    boost::asio::io_context ipc_io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(ipc_io_);
    boost::asio::thread_pool blocking_{1};
    std::thread ipc_thread_;
    std::optional<daemon::SocketServer> server_;
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> received_{0};
    std::thread drain_;
};

void BM_KernelLoop(benchmark::State& state) {
    // The loop's WARN lines (intent mismatches of this synthetic load) are not what is measured.
    log::set_filter("error");
    test::TempDir tmp{"hv-kloop-bench"};
    test::EnvGuard root("HALVORIN_TEST_ROOT", (tmp.path() / "root").string());
    const auto messages = make_messages();

    for (auto _ : state) {
        auto sessions = session::SessionStore::open(tmp.path() / "sessions");
        if (!sessions) {
            state.SkipWithError("session store");
            return;
        }
        seed_sessions(**sessions);

        SubscribedSocket socket(tmp.path() / "d.sock");
        if (!socket.ready()) {
            state.SkipWithError("socket server");
            return;
        }

        boost::asio::io_context loop_io;
        auto [tx, rx] = async::make_queue<DriverMessage>(loop_io.get_executor(), ebpf_loader::kKernelEventQueueCapacity);
        pipeline::KernelEventLoopInputs in;
        in.sessions = *sessions;
        socket.fill(in);
        in.observer = std::make_shared<analyzer::ObserverEngine>();
        in.events_total = std::make_shared<std::atomic<uint64_t>>(0);
        in.threats_blocked = std::make_shared<std::atomic<uint64_t>>(0);
        pipeline::KernelLoop loop(std::move(in));

        std::atomic<uint64_t> handled{0};
        uint64_t queue_full = 0, high_water = 0;
        std::thread producer([&, tx = std::move(tx)]() mutable {
            for (const auto& m : messages) {
                for (;;) {
                    const auto r = tx.try_send(m);
                    if (r == async::TrySend::Sent) break;
                    ++queue_full;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                const uint64_t sent_now = &m - messages.data() + 1;
                high_water = std::max(high_water, sent_now - handled.load(std::memory_order_relaxed));
            }
            tx.reset();
        });

        std::vector<double> latencies;
        latencies.reserve(kMessages);
        const auto t0 = std::chrono::steady_clock::now();
        const double cpu0 = thread_cpu_secs();
        boost::asio::co_spawn(
            loop_io,
            [&]() -> async::Task<void> {
                for (;;) {
                    auto m = co_await rx.receive();
                    if (!m) break;
                    const auto a = std::chrono::steady_clock::now();
                    co_await loop.handle(std::move(*m));
                    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
                    handled.fetch_add(1, std::memory_order_relaxed);
                }
            },
            boost::asio::detached);
        loop_io.run();
        const double cpu = thread_cpu_secs() - cpu0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        producer.join();
        const auto flush0 = std::chrono::steady_clock::now();
        (*sessions)->flush_events();
        socket.server().timeline->flush();
        const double flush = std::chrono::duration<double>(std::chrono::steady_clock::now() - flush0).count();

        std::sort(latencies.begin(), latencies.end());
        const auto& st = loop.stats();
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        state.counters["events_per_s_wall"] = static_cast<double>(st.received) / wall;
        state.counters["events_per_s_cpu"] = static_cast<double>(st.received) / cpu;
        state.counters["loop_cpu_s"] = cpu;
        state.counters["final_flush_s"] = flush;
        state.counters["p99_us"] = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
        state.counters["queue_high_water"] = static_cast<double>(high_water);
        state.counters["dedup_keys"] = static_cast<double>(st.dedup_keys);
        state.counters["peak_rss_mib"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
        state.counters["recorded"] = static_cast<double>(st.recorded);
        state.counters["queue_full_waits"] = static_cast<double>(queue_full);
        state.counters["drop_duplicate"] = static_cast<double>(st.duplicates);
        state.counters["drop_no_session"] = static_cast<double>(st.no_session);
        state.counters["drop_event_cap"] = static_cast<double>((*sessions)->events_over_cap());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        state.counters["subscriber_lines"] = static_cast<double>(socket.received());
    }
}
BENCHMARK(BM_KernelLoop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// An agent that keeps being denied: 10 batches of 2,000 connects of one session, each batch sent
// at the start of a new wall-clock second, through the loop with the real session store, audit
// log, timeline, analyzers and a socket subscriber. The cases, in one run: allowed connects to
// distinct addresses (the baseline), denied ones to distinct addresses (a new escalation, with
// its audit entry, for each), denied repeats of one address (the loop's de-duplication passes
// one of them per second; that one folds into the pending escalation), and the distinct denials
// again each coming alone to an idle loop (each audit entry its own synced commit), with the
// audit log in memory and without one. A batch's messages are otherwise queued together, and, as
// in the daemon's loop, a batch ends when the step of its last message returns; the wait for the
// audit log to store what it was handed follows, outside the batch's time (in the daemon it
// overlaps the next messages, or the loop's idle time). Per batch its rate; per case the slowest
// batch against the baseline's same batch, batch 10 against batch 1, the loop thread's CPU time
// per message, the session document's size afterwards and the peak RSS so far. Beside them, what
// the disk itself allows: 4 KiB written and flushed with fdatasync, one after another, on the file
// system of the on-disk audit log, just before and just after the one-by-one case.

// Where the audit log is: beside the other stores (as in the daemon), in memory (/dev/shm: the
// loop without the disk's flush of each audit entry), or absent (the loop's own work alone).
enum class AuditAt { Disk, Memory, None };

struct FloodCase {
    std::string name;
    int blocked = 0;
    bool one_target = false;
    AuditAt audit = AuditAt::Disk;
    // The batch's messages are queued together, as in a flood (the loop hands the audit entries of
    // messages taken in a row to the log without waiting for them), or each comes alone to an
    // idle loop (whose step waits for its entry).
    bool burst = true;
};

struct FloodResult {
    std::vector<double> rates;  // messages per second, per batch
    double loop_cpu_us = 0;     // the loop thread's CPU time per message
    size_t document_bytes = 0;
    size_t escalations = 0;
    double peak_rss_mib = 0;
    uint64_t recorded = 0;
};

FloodResult run_flood(const FloodCase& c) {
    constexpr int kBatches = 10;
    constexpr uint32_t kBatch = 2000;
    constexpr uint32_t kPid = kFirstPid;
    FloodResult out;
    test::TempDir tmp{"hv-kloop-flood"};
    test::EnvGuard root("HALVORIN_TEST_ROOT", (tmp.path() / "root").string());
    auto sessions = session::SessionStore::open(tmp.path() / "sessions");
    const bool shm = c.audit == AuditAt::Memory && std::filesystem::is_directory("/dev/shm");
    test::TempDir audit_dir{"hv-kloop-audit", shm ? std::filesystem::path("/dev/shm") : tmp.path()};
    auto audit = audit::AuditLog::open(audit_dir.path() / "audit");
    if (!sessions || !audit) return out;
    const std::string id = "live-flood";
    {
        auto s = session::Session::make(id, session::AgentType(session::AgentType::Kind::Claude), "claude", {},
                                        std::nullopt);
        s.state = session::SessionState::Active;
        (void)(*sessions)->create(std::move(s));
        (void)(*sessions)->register_pid(id, kPid);
    }

    SubscribedSocket socket(tmp.path() / "d.sock");
    if (!socket.ready()) return out;

    const auto lists = daemon::build_fixed_lists();
    pipeline::KernelEventLoopInputs in;
    in.sessions = *sessions;
    if (c.audit != AuditAt::None) in.audit = *audit;
    socket.fill(in);
    in.observer = std::make_shared<analyzer::ObserverEngine>();
    in.correlation = std::make_shared<analyzer::CorrelationEngine>();
    in.baselines = std::make_shared<analyzer::BaselineEngine>();
    in.sensitive_paths = lists.sensitive_paths;
    in.priv_esc_commands = lists.priv_esc_commands;
    in.shell_escape_patterns = lists.shell_escape_patterns;
    in.events_total = std::make_shared<std::atomic<uint64_t>>(0);
    in.threats_blocked = std::make_shared<std::atomic<uint64_t>>(0);
    in.observer->assign_policy(id, "claude", {});
    pipeline::KernelLoop loop(std::move(in));

    boost::asio::io_context loop_io;
    const double cpu0 = thread_cpu_secs();
    boost::asio::co_spawn(
        loop_io,
        [&]() -> async::Task<void> {
            uint32_t n = 0;
            for (int b = 0; b < kBatches; ++b) {
                // The batch starts a new second, so that the de-duplication of the batch before
                // does not decide this one.
                const auto next_second = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now());
                std::this_thread::sleep_until(next_second + std::chrono::milliseconds(5));
                const auto t0 = std::chrono::steady_clock::now();
                for (uint32_t i = 0; i < kBatch; ++i, ++n) {
                    DriverMessage m;
                    m.pid = kPid;
                    m.uid = 1000;
                    m.process = "claude";
                    m.event_type = 20;
                    m.dest_ip = c.one_target ? std::string("203.0.113.7")
                                             : "10." + std::to_string((n >> 16) & 255) + "." +
                                                   std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
                    m.dest_port = 443;
                    m.blocked = c.blocked;
                    co_await loop.handle(std::move(m), c.burst);
                }
                const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                out.rates.push_back(kBatch / secs);
                while (!loop.audit_stored()) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        },
        boost::asio::detached);
    loop_io.run();
    out.loop_cpu_us = (thread_cpu_secs() - cpu0) / (kBatches * kBatch) * 1e6;
    (*sessions)->flush_events();
    if (auto s = (*sessions)->get(id)) {
        out.document_bytes = s->to_json().size();
        out.escalations = s->escalations.size();
    }
    out.recorded = loop.stats().recorded;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    out.peak_rss_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
    return out;
}

// Syncs per second of the disk alone: 4 KiB written with pwrite and flushed with fdatasync, 2,000
// times, over the same 1 MiB of a file made and flushed beforehand (`in_place`: the file keeps its
// size, as a WAL written over once it is full), or each past the end (the file grows at every
// sync, as a new WAL). In a directory of its own beside the flood's stores.
double disk_syncs_per_s(bool in_place) {
    constexpr int kSyncs = 2000;
    constexpr size_t kBlock = 4096;
    constexpr size_t kSpan = 256;  // blocks written over in turn
    test::TempDir dir{"hv-kloop-sync"};
    const auto file = dir.path() / "sync";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    const std::string block(kBlock, 'a');
    bool ok = true;
    if (in_place) {
        for (size_t i = 0; i < kSpan && ok; ++i)
            ok = ::pwrite(fd, block.data(), kBlock, static_cast<off_t>(i * kBlock)) == static_cast<ssize_t>(kBlock);
        ok = ok && ::fsync(fd) == 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kSyncs && ok; ++i) {
        const size_t at = in_place ? static_cast<size_t>(i) % kSpan : static_cast<size_t>(i);
        ok = ::pwrite(fd, block.data(), kBlock, static_cast<off_t>(at * kBlock)) == static_cast<ssize_t>(kBlock) &&
             ::fdatasync(fd) == 0;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::close(fd);
    return ok ? kSyncs / secs : 0;
}

void BM_DeniedFlood(benchmark::State& state) {
    log::set_filter("error");
    const std::vector<FloodCase> cases = {
        {"allowed_distinct", 0, false},
        {"denied_distinct", 1, false},
        {"denied_one_target", 1, true},
        {"denied_distinct_one_by_one", 1, false, AuditAt::Disk, false},
        {"denied_distinct_audit_in_memory", 1, false, AuditAt::Memory},
        {"denied_distinct_without_audit", 1, false, AuditAt::None},
    };
    for (auto _ : state) {
        std::vector<FloodResult> results;
        double in_place = 0, appending = 0;
        for (size_t k = 0; k < cases.size(); ++k) {
            // Around the one-by-one case, which this figure is for; the slower of the two readings.
            if (k == 3) {
                in_place = disk_syncs_per_s(true);
                appending = disk_syncs_per_s(false);
            }
            results.push_back(run_flood(cases[k]));
            if (k == 3) {
                in_place = std::min(in_place, disk_syncs_per_s(true));
                appending = std::min(appending, disk_syncs_per_s(false));
            }
        }
        const auto& base = results[0].rates;
        for (size_t k = 0; k < cases.size(); ++k) {
            const auto& r = results[k];
            if (r.rates.size() != base.size() || base.empty()) {
                state.SkipWithError("flood case did not run");
                return;
            }
            double worst_ratio = 1e300;
            std::fprintf(stderr, "%-32s", cases[k].name.c_str());
            for (size_t b = 0; b < r.rates.size(); ++b) {
                std::fprintf(stderr, " %8.0f", r.rates[b]);
                worst_ratio = std::min(worst_ratio, r.rates[b] / base[b]);
            }
            std::fprintf(stderr,
                         "  msgs/s per batch; loop CPU %.1f us/msg, doc %zu B, %zu escalations, recorded %llu, peak RSS "
                         "%.1f MiB\n",
                         r.loop_cpu_us, r.document_bytes, r.escalations, static_cast<unsigned long long>(r.recorded),
                         r.peak_rss_mib);
            const std::string& n = cases[k].name;
            state.counters[n + "_min_rate"] = *std::min_element(r.rates.begin(), r.rates.end());
            state.counters[n + "_vs_allowed_worst"] = worst_ratio;
            // Time of batch 10 over that of batch 1: above 1 is growth.
            state.counters[n + "_b10_over_b1"] = r.rates.front() / r.rates.back();
            state.counters[n + "_doc_bytes"] = static_cast<double>(r.document_bytes);
            state.counters[n + "_peak_rss_mib"] = r.peak_rss_mib;
            state.counters[n + "_loop_cpu_us"] = r.loop_cpu_us;
        }
        // Alone, each new escalation waits for one flushed commit of the audit log: the disk's
        // own rate of flushes bounds the one-by-one case.
        const auto& alone = results[3].rates;
        const double alone_mean =
            alone.empty() ? 0 : std::accumulate(alone.begin(), alone.end(), 0.0) / static_cast<double>(alone.size());
        std::fprintf(stderr,
                     "disk alone: 4 KiB write + fdatasync %.0f/s in place, %.0f/s growing the file; "
                     "denied_distinct_one_by_one (mean of batches) at %.2f of the in-place rate\n",
                     in_place, appending, in_place > 0 ? alone_mean / in_place : 0.0);
        state.counters["disk_syncs_in_place_per_s"] = in_place;
        state.counters["disk_syncs_growing_per_s"] = appending;
        state.counters["denied_distinct_one_by_one_vs_disk_syncs"] = in_place > 0 ? alone_mean / in_place : 0.0;
    }
}
BENCHMARK(BM_DeniedFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same JSON rows straight into SQLite in the store's schema, WAL and synchronous=NORMAL, 1,000
// per transaction, keyed like the timeline (one key range per pid, so that a batch spreads over
// 300 ranges). Argument 0: SQLite's defaults otherwise (4 KiB pages, a 2 MiB page cache, a
// checkpoint every 1,000 pages), the figure measured before. Argument 1: what the store itself
// sets (16 KiB pages, a 16 MiB writer cache, a checkpoint every 32 MiB of WAL), the baseline a
// careful store is held to.
void BM_RawSqliteBatchedInsert(benchmark::State& state) {
    const bool tuned = state.range(0) == 1;
    test::TempDir dir{"hv-kloop-raw"};
    sqlite3* db = nullptr;
    sqlite3_open((dir.path() / "raw.sqlite3").c_str(), &db);
    if (tuned)
        sqlite3_exec(db, "PRAGMA page_size=16384; PRAGMA cache_size=-16384; PRAGMA wal_autocheckpoint=2048;", nullptr,
                     nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE kv(tree INTEGER NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL, "
                 "PRIMARY KEY(tree, key)) WITHOUT ROWID",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv VALUES(?1, ?2, ?3)", -1, &ins, nullptr);
    const auto messages = make_messages();
    std::vector<std::string> rows;
    rows.reserve(messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        SecurityEvent e;
        e.id = std::to_string(messages[i].pid) + "-" + std::to_string(i);
        e.pid = messages[i].pid;
        e.process = messages[i].process;
        e.target = pipeline::event_target(messages[i]);
        e.timestamp = time::now();
        rows.push_back(e.to_json());
    }
    uint64_t n = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < rows.size(); ++i) {
            if (i % 1000 == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            const std::string key = session::event_key(time::now(), n++);
            sqlite3_bind_int64(ins, 1, messages[i].pid);
            sqlite3_bind_blob(ins, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
            sqlite3_bind_blob(ins, 3, rows[i].data(), static_cast<int>(rows[i].size()), SQLITE_STATIC);
            sqlite3_step(ins);
            sqlite3_reset(ins);
            if (i % 1000 == 999 || i + 1 == rows.size()) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
    }
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
    sqlite3_finalize(ins);
    sqlite3_close(db);
}
BENCHMARK(BM_RawSqliteBatchedInsert)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
