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
#include <array>
#include <cerrno>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "analyzer/baseline.hpp"
#include "analyzer/correlation.hpp"
#include "analyzer/intent_diff.hpp"
#include "analyzer/observer.hpp"
#include "analyzer/timeline.hpp"
#include "common/log.hpp"
#include "common/log_output.hpp"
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

double cpu_secs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double thread_cpu_secs() { return cpu_secs(CLOCK_THREAD_CPUTIME_ID); }
double process_cpu_secs() { return cpu_secs(CLOCK_PROCESS_CPUTIME_ID); }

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

// The same JSON rows straight into SQLite in the store's schema, WAL and synchronous=NORMAL, 1,000
// per transaction, keyed like the timeline (one key range per pid, so that a batch spreads over
// 300 ranges), into a new database in `dir`; rows per second. `tuned` false: SQLite's defaults
// otherwise (4 KiB pages, a 2 MiB page cache, a checkpoint every 1,000 pages), the figure measured
// before. True: what the store itself sets (16 KiB pages, a 16 MiB writer cache, a checkpoint
// every 32 MiB of WAL), the baseline a careful store is held to.
double raw_batched_insert_rate(const std::vector<DriverMessage>& messages, bool tuned, const std::filesystem::path& dir) {
    const auto file = dir / (tuned ? "raw-tuned.sqlite3" : "raw.sqlite3");
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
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
    const auto t0 = std::chrono::steady_clock::now();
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
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sqlite3_finalize(ins);
    sqlite3_close(db);
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix, ec);
    return static_cast<double>(n) / secs;
}

void BM_KernelLoop(benchmark::State& state) {
    // The loop's WARN lines (intent mismatches of this synthetic load) are not what is measured.
    log::set_filter("error");
    // As in the daemon: lines leave on a writer thread of their own.
    log::write_behind();
    test::TempDir tmp{"hv-kloop-bench"};
    test::EnvGuard root("HALVORIN_TEST_ROOT", (tmp.path() / "root").string());
    const auto messages = make_messages();

    for (auto _ : state) {
        // The raw insert of the same rows, before the loop and after it, on the same disk.
        const double raw_before = raw_batched_insert_rate(messages, true, tmp.path());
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
        const double raw_after = raw_batched_insert_rate(messages, true, tmp.path());
        const double raw_untuned = raw_batched_insert_rate(messages, false, tmp.path());
        const double raw = (raw_before + raw_after) / 2;
        state.counters["raw_rows_per_s_before"] = raw_before;
        state.counters["raw_rows_per_s_after"] = raw_after;
        state.counters["raw_untuned_rows_per_s"] = raw_untuned;
        // The goal: at least 0.8 (the loop's wall rate against the mean of the two raw runs).
        state.counters["allowed_vs_raw"] = static_cast<double>(st.received) / wall / raw;
        std::fprintf(stderr,
                     "kernel loop %.0f events/s (wall) beside the raw batched insert of the same rows %.0f rows/s "
                     "before, %.0f after (SQLite defaults: %.0f): %.2f of their mean\n",
                     static_cast<double>(st.received) / wall, raw_before, raw_after, raw_untuned,
                     static_cast<double>(st.received) / wall / raw);
    }
}
BENCHMARK(BM_KernelLoop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// An agent that keeps being denied: 10 batches of 2,000 connects of one session through the loop
// with the real session store, audit log, timeline, analyzers and a socket subscriber. The cases,
// in one run: allowed connects to distinct addresses (the baseline), denied ones to distinct
// addresses (a new escalation, with its audit entry, for each), denied repeats of one address (the
// loop's de-duplication passes one of them per second; that one folds into the pending escalation),
// and the distinct denials again each coming alone to an idle loop (each audit entry its own synced
// commit), with the audit log in memory and without one, and the allowed connects once more (how
// far two runs of the same batch part here: the floor under any comparison of single batches). Each
// case keeps its own stores, loop and subscriber for the whole run. The cases take turns, a round
// of batches at a time, each round at the start of a new wall-clock second (after 50 ms of untimed
// busy work, so that no case pays for the idle second): the baseline's batch runs between the
// denied case's and its own second run's, which of these first alternating, so that they are
// measured within a few tens of milliseconds of each other, whatever the machine does meanwhile. A
// batch's messages are otherwise queued together, and, as in the daemon's loop, a batch ends when
// the step of its last message returns; the wait for the audit log to store what it was handed
// follows, outside the batch's time (in the daemon it overlaps the next messages, or the loop's
// idle time), and so do the last commits of the session store and the timeline, so that no case's
// stores still work while another case's batch runs. Per batch its rate; per case the slowest batch
// against the baseline's same batch, the mean rate against the baseline's, batch 10 against batch
// 1, the CPU time per message of the loop's thread and of the whole process (the stores' threads of
// the case among them: on one core, that is what bounds the rate), the session document's size
// afterwards, and the peak RSS of the whole run. Beside them, what the disk itself allows: 4 KiB
// written and flushed with fdatasync, one after another, on the file system of the on-disk audit
// log, before and after the run.

// Where the audit log is: beside the other stores (as in the daemon), in memory (/dev/shm: the
// loop without the disk's flush of each audit entry), or absent (the loop's own work alone).
enum class AuditAt { Disk, Memory, None };

// What each message of a case is. Connects (denied or not) of the session's one process; writes
// of a distinct shell start-up file (a config-tamper finding each); execs of a distinct
// privileged command (a privilege-escalation finding each); opens each from a new pid that the
// session's agent name attributes to it (a pid registration each).
enum class Load { Connect, ConfigWrite, PrivExec, NewPid };

struct FloodCase {
    std::string name;
    int blocked = 0;
    bool one_target = false;
    AuditAt audit = AuditAt::Disk;
    // The batch's messages are queued together, as in a flood (the loop hands the audit entries of
    // messages taken in a row to the log without waiting for them), or each comes alone to an
    // idle loop (whose step waits for its entry).
    bool burst = true;
    Load load = Load::Connect;
    // Live sessions of other agents beside the flood's own (their actors name none of its processes).
    int other_live_sessions = 0;
};

struct FloodResult {
    std::vector<double> rates;  // messages per second, per batch
    double loop_cpu_us = 0;     // the loop thread's CPU time per message, over the batches
    double process_cpu_us = 0;  // that of all the process's threads (the case's stores' own among them)
    size_t document_bytes = 0;
    size_t escalations = 0;
    uint64_t recorded = 0;
    uint64_t audit_bytes = 0;  // of the entries in the case's audit log (their JSON)
    uint64_t audit_entries = 0;
};

constexpr int kFloodBatches = 10;
constexpr uint32_t kFloodBatch = 2000;

// One case: its stores, loop and subscriber, alive from the first batch to the last.
class FloodRun {
public:
    FloodRun(const FloodCase& c, const std::filesystem::path& base)
        : case_(c),
          tmp_("hv-kloop-flood", base),
          audit_dir_("hv-kloop-audit", c.audit == AuditAt::Memory && std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : tmp_.path()) {
        auto sessions = session::SessionStore::open(tmp_.path() / "sessions");
        auto audit = audit::AuditLog::open(audit_dir_.path() / "audit");
        if (!sessions || !audit) return;
        sessions_ = *sessions;
        audit_ = *audit;
        {
            auto s = session::Session::make(kId, session::AgentType(session::AgentType::Kind::Claude), "claude", {},
                                            std::nullopt);
            s.state = session::SessionState::Active;
            (void)sessions_->create(std::move(s));
            (void)sessions_->register_pid(kId, kFirstPid);
        }
        for (int i = 0; i < c.other_live_sessions; ++i) {
            const std::string actor = "gemini-" + std::to_string(i);
            auto s = session::Session::make("other-" + std::to_string(i), session::AgentType(session::AgentType::Kind::Gemini),
                                            actor, {}, std::nullopt);
            s.state = session::SessionState::Active;
            (void)sessions_->create(std::move(s));
        }
        socket_ = std::make_unique<SubscribedSocket>(tmp_.path() / "d.sock");
        if (!socket_->ready()) return;

        const auto lists = daemon::build_fixed_lists();
        pipeline::KernelEventLoopInputs in;
        in.sessions = sessions_;
        if (c.audit != AuditAt::None) in.audit = audit_;
        socket_->fill(in);
        in.observer = std::make_shared<analyzer::ObserverEngine>();
        in.correlation = std::make_shared<analyzer::CorrelationEngine>();
        in.baselines = std::make_shared<analyzer::BaselineEngine>();
        in.sensitive_paths = lists.sensitive_paths;
        in.priv_esc_commands = lists.priv_esc_commands;
        in.shell_escape_patterns = lists.shell_escape_patterns;
        in.events_total = std::make_shared<std::atomic<uint64_t>>(0);
        in.threats_blocked = std::make_shared<std::atomic<uint64_t>>(0);
        in.observer->assign_policy(kId, "claude", {});
        loop_ = std::make_unique<pipeline::KernelLoop>(std::move(in));
    }
    FloodRun(const FloodRun&) = delete;
    FloodRun& operator=(const FloodRun&) = delete;

    bool ready() const { return loop_ != nullptr; }

    // One batch: its rate; then, untimed, the wait for what it left to the stores' threads.
    void batch() {
        boost::asio::co_spawn(
            io_,
            [this]() -> async::Task<void> {
                const auto t0 = std::chrono::steady_clock::now();
                const double cpu0 = thread_cpu_secs();
                const double process0 = process_cpu_secs();
                boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
                for (uint32_t i = 0; i < kFloodBatch; ++i, ++n_) {
                    co_await loop_->handle(message(n_));
                    // Alone to an idle loop: the loop waits, as kernel_event_loop does, until
                    // the log has stored the entries of the message before it takes the next.
                    while (!case_.burst && !loop_->audit_stored()) {
                        pause.expires_after(std::chrono::microseconds(200));
                        co_await pause.async_wait(boost::asio::use_awaitable);
                    }
                }
                cpu_secs_ += thread_cpu_secs() - cpu0;
                process_secs_ += process_cpu_secs() - process0;
                const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                rates_.push_back(kFloodBatch / secs);
            },
            boost::asio::detached);
        io_.run();
        io_.restart();
        // What the batch left to its stores' threads is done before another case's batch runs.
        while (!loop_->audit_stored()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        sessions_->flush_events();
        socket_->server().timeline->flush();
    }

    DriverMessage message(uint32_t n) const {
        DriverMessage m;
        m.pid = kFirstPid;
        m.uid = 1000;
        m.process = "claude";
        m.blocked = case_.blocked;
        switch (case_.load) {
            case Load::Connect:
                m.event_type = 20;
                m.dest_ip = case_.one_target ? std::string("203.0.113.7")
                                             : "10." + std::to_string((n >> 16) & 255) + "." +
                                                   std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
                m.dest_port = 443;
                break;
            case Load::ConfigWrite:
                m.event_type = 5;
                m.path = "/tmp/x/" + std::to_string(n) + ".bashrc";
                break;
            case Load::PrivExec:
                m.event_type = 10;
                m.path = "/tmp/x/" + std::to_string(n) + "/sudo";
                break;
            case Load::NewPid:
                m.pid = kFirstPid + 1 + n;
                m.event_type = 1;
                m.path = "/tmp/build/" + std::to_string(n);
                break;
        }
        return m;
    }

    FloodResult finish() {
        FloodResult out;
        out.rates = rates_;
        const double messages = static_cast<double>(rates_.size()) * kFloodBatch;
        out.loop_cpu_us = rates_.empty() ? 0 : cpu_secs_ / messages * 1e6;
        out.process_cpu_us = rates_.empty() ? 0 : process_secs_ / messages * 1e6;
        sessions_->flush_events();
        if (auto s = sessions_->get(kId)) {
            out.document_bytes = s->to_json().size();
            out.escalations = s->escalations.size();
        }
        out.recorded = loop_->stats().recorded;
        loop_.reset();  // what its folds still count is written
        if (audit_) audit_->commit_deferred();
        if (audit_ && case_.audit != AuditAt::None)
            for (const auto& e : audit_->recent_entries(std::numeric_limits<uint64_t>::max())) {
                out.audit_bytes += e.to_json().size();
                ++out.audit_entries;
            }
        return out;
    }

private:
    static constexpr const char* kId = "live-flood";
    FloodCase case_;
    test::TempDir tmp_;
    test::TempDir audit_dir_;
    std::shared_ptr<session::SessionStore> sessions_;
    std::shared_ptr<audit::AuditLog> audit_;
    std::unique_ptr<SubscribedSocket> socket_;
    std::unique_ptr<pipeline::KernelLoop> loop_;
    boost::asio::io_context io_;
    uint32_t n_ = 0;
    double cpu_secs_ = 0;
    double process_secs_ = 0;
    std::vector<double> rates_;
};

// Sleeps into the next wall-clock second, then keeps this thread busy for 50 ms, untimed: the
// first batch after a sleep otherwise pays for the CPU's coming back from idle (a third to a half
// of its rate here), whichever case it is, while the loop of a flood does not idle.
void sleep_to_next_second() {
    const auto next = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now());
    std::this_thread::sleep_until(next + std::chrono::milliseconds(5));
    const auto busy_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < busy_until) {
    }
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
    // As in the daemon: lines leave on a writer thread of their own.
    log::write_behind();
    const std::vector<FloodCase> cases = {
        {"allowed_distinct", 0, false},
        {"denied_distinct", 1, false},
        {"denied_one_target", 1, true},
        {"denied_distinct_one_by_one", 1, false, AuditAt::Disk, false},
        {"denied_distinct_audit_in_memory", 1, false, AuditAt::Memory},
        {"denied_distinct_without_audit", 1, false, AuditAt::None},
        // The baseline's work again: how far two runs of the same batch part on this machine.
        {"allowed_distinct_again", 0, false},
        // Findings of a flood that nothing denies, and a build's new processes.
        {"config_write_flood", 0, false, AuditAt::Disk, true, Load::ConfigWrite},
        {"priv_exec_flood", 0, false, AuditAt::Disk, true, Load::PrivExec},
        {"new_pid_flood", 0, false, AuditAt::Disk, true, Load::NewPid},
        {"new_pid_beside_1000_sessions", 0, false, AuditAt::Disk, true, Load::NewPid, 1000},
    };
    constexpr size_t kOneByOne = 3;
    for (auto _ : state) {
        test::TempDir tmp{"hv-kloop-flood-run"};
        test::EnvGuard root("HALVORIN_TEST_ROOT", (tmp.path() / "root").string());
        double in_place = disk_syncs_per_s(true);
        double appending = disk_syncs_per_s(false);
        std::vector<std::unique_ptr<FloodRun>> runs;
        for (const auto& c : cases) {
            runs.push_back(std::make_unique<FloodRun>(c, tmp.path()));
            if (!runs.back()->ready()) {
                state.SkipWithError("flood case did not start");
                return;
            }
        }
        for (int b = 0; b < kFloodBatches; ++b) {
            // A round starts a new wall-clock second, so that the de-duplication of the round
            // before decides nothing in it. The baseline runs between the denied case and its
            // own second run, the one or the other first in turn, then the other queued cases.
            sleep_to_next_second();
            const std::array<size_t, 9> order = b % 2 == 0 ? std::array<size_t, 9>{6, 0, 1, 4, 5, 7, 8, 9, 10}
                                                           : std::array<size_t, 9>{1, 0, 6, 10, 9, 8, 7, 5, 4};
            for (size_t k : order) runs[k]->batch();
            // Repeats of one target pass de-duplication once per second: their own second.
            sleep_to_next_second();
            runs[2]->batch();
            runs[kOneByOne]->batch();
        }
        // The slower of the two readings, before and after.
        in_place = std::min(in_place, disk_syncs_per_s(true));
        appending = std::min(appending, disk_syncs_per_s(false));
        std::vector<FloodResult> results;
        for (auto& r : runs) results.push_back(r->finish());
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        const double peak_rss_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;

        const auto& base = results[0].rates;
        auto mean = [](const std::vector<double>& v) {
            return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
        };
        for (size_t k = 0; k < results.size(); ++k) {
            const auto& r = results[k];
            const double mean_ratio = mean(base) > 0 ? mean(r.rates) / mean(base) : 0.0;
            double worst_ratio = 1e300;
            std::fprintf(stderr, "%-32s", cases[k].name.c_str());
            for (size_t b = 0; b < r.rates.size(); ++b) {
                std::fprintf(stderr, " %8.0f", r.rates[b]);
                worst_ratio = std::min(worst_ratio, r.rates[b] / base[b]);
            }
            const double messages = static_cast<double>(r.rates.size()) * kFloodBatch;
            const double audit_per_10k = messages > 0 ? static_cast<double>(r.audit_bytes) * 10'000 / messages : 0;
            std::fprintf(stderr,
                         "  msgs/s per batch; vs allowed: worst %.2f, mean %.2f; b10/b1 time %.2f; CPU %.1f us/msg in "
                         "the loop, %.1f in the process; doc %zu B, %zu escalations, recorded %llu; audit %llu "
                         "entries, %.0f B per 10,000 messages\n",
                         worst_ratio, mean_ratio, r.rates.front() / r.rates.back(), r.loop_cpu_us, r.process_cpu_us,
                         r.document_bytes, r.escalations, static_cast<unsigned long long>(r.recorded),
                         static_cast<unsigned long long>(r.audit_entries), audit_per_10k);
            state.counters[cases[k].name + "_audit_bytes_per_10k"] = audit_per_10k;
            const std::string& n = cases[k].name;
            state.counters[n + "_min_rate"] = *std::min_element(r.rates.begin(), r.rates.end());
            state.counters[n + "_vs_allowed_worst"] = worst_ratio;
            state.counters[n + "_vs_allowed_mean"] = mean_ratio;
            // Time of batch 10 over that of batch 1: above 1 is growth.
            state.counters[n + "_b10_over_b1"] = r.rates.front() / r.rates.back();
            state.counters[n + "_doc_bytes"] = static_cast<double>(r.document_bytes);
            state.counters[n + "_loop_cpu_us"] = r.loop_cpu_us;
            state.counters[n + "_process_cpu_us"] = r.process_cpu_us;
        }
        state.counters["peak_rss_mib"] = peak_rss_mib;
        // Alone, each new escalation waits for one flushed commit of the audit log: the disk's
        // own rate of flushes bounds the one-by-one case.
        const auto& alone = results[kOneByOne].rates;
        const double alone_mean = mean(alone);
        std::fprintf(stderr,
                     "peak RSS %.1f MiB (all cases at once); disk alone: 4 KiB write + fdatasync %.0f/s in place, "
                     "%.0f/s growing the file; denied_distinct_one_by_one (mean of batches) at %.2f of the in-place "
                     "rate\n",
                     peak_rss_mib, in_place, appending, in_place > 0 ? alone_mean / in_place : 0.0);
        state.counters["disk_syncs_in_place_per_s"] = in_place;
        state.counters["disk_syncs_growing_per_s"] = appending;
        state.counters["denied_distinct_one_by_one_vs_disk_syncs"] = in_place > 0 ? alone_mean / in_place : 0.0;
    }
}
BENCHMARK(BM_DeniedFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();


// The raw insert alone (also measured beside the loop, in BM_KernelLoop's own run).
void BM_RawSqliteBatchedInsert(benchmark::State& state) {
    test::TempDir dir{"hv-kloop-raw"};
    const auto messages = make_messages();
    for (auto _ : state) state.counters["rows_per_s"] = raw_batched_insert_rate(messages, state.range(0) == 1, dir.path());
}
BENCHMARK(BM_RawSqliteBatchedInsert)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
