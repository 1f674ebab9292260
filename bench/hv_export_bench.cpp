// `hv audit export -o FILE` beside `curl -s -o FILE` of GET /api/v1/audit/export with the same
// bearer token, 5 runs each, against one real daemon on a temporary root that holds 200,000
// audit entries (written into its store before it starts); then `hv audit export` of a 1 GB
// chunked body from a canned peer. Counters: MB/s of each (file size over the median wall time),
// hv's rate as a share of curl's, and hv's peak resident size in KiB.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "audit/audit.hpp"
#include "common/time.hpp"
#include "store/store.hpp"
#include "support/canned_peer.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace hv;

constexpr uint64_t kAuditEntries = 200000;
constexpr int kRuns = 5;


// The daemon's audit store, filled the way append writes it, entry by entry in one batch.
bool fill_audit_store(const fs::path& dir) {
    auto db = store::Db::open(dir);
    if (!db) return false;
    auto tree = db->default_tree();
    if (!tree) return false;
    store::Batch batch;
    std::string prev;
    const auto t = time::now() - std::chrono::hours(48);
    for (uint64_t seq = 0; seq < kAuditEntries; ++seq) {
        audit::AuditEntry e;
        e.seq = seq;
        e.timestamp = t + std::chrono::microseconds(seq * 811);
        e.entry_type = audit::AuditEntryType::PolicyChange;
        e.payload = json::Value::object({{"action", "block_domain"}, {"value", "host-" + std::to_string(seq) + ".example"}});
        e.prev_hash = prev;
        e.hash = audit::compute_hash(seq, time::format_offset(e.timestamp), "policy_change",
                                     audit::render_compact(e.payload), prev);
        prev = e.hash;
        batch.insert(*tree, store::be64(seq), e.to_json());
    }
    return static_cast<bool>(db->apply(batch));
}

struct Daemon {
    test::TempDir dir{"hv-bench-export"};
    std::unique_ptr<test::DaemonProcess> process;
    test::ReservedPort reserved;  // the API's port, nobody else's while the daemon lives
    uint16_t port = reserved.port();
    std::string token;

    bool start() {
        const fs::path socket = dir.path() / "d.sock";
        const fs::path cfg = dir.write("daemon.toml", "[daemon]\nsocket_path = \"" + socket.string() +
                                                          "\"\n\n[http_api]\nbind = \"127.0.0.1:" + std::to_string(port) +
                                                          "\"\n");
        // The daemon runs as nobody when the bench runs as root: its audit log is TMPDIR/halvorin-audit.
        const fs::path audit_dir = dir.path() / "halvorin-audit";
        // Filled in a child process: a spawned program's peak resident size counts what it
        // shared with this process before its exec, so this process stays small.
        pid_t filler = ::fork();
        if (filler == 0) ::_exit(fill_audit_store(audit_dir) ? 0 : 1);
        int filled = -1;
        if (filler < 0 || ::waitpid(filler, &filled, 0) != filler || !WIFEXITED(filled) || WEXITSTATUS(filled) != 0) {
            std::fprintf(stderr, "hv_export: the audit store could not be written\n");
            return false;
        }
        if (::geteuid() == 0) {
            for (const auto& e : fs::recursive_directory_iterator(audit_dir)) (void)::chown(e.path().c_str(), 65534, 65534);
            (void)::chown(audit_dir.c_str(), 65534, 65534);
        }
        ::chmod(dir.path().c_str(), 0777);
        ::chmod(cfg.c_str(), 0644);
        test::DaemonProcess::Options opt;
        opt.env = test::DaemonProcess::env_under(dir.path(), cfg);
        opt.drop_to_nobody = true;
        process = std::make_unique<test::DaemonProcess>(dir.path(), opt);
        if (!process->wait_for("HTTP management API listening", std::chrono::seconds(60))) {
            std::fprintf(stderr, "%s\n", process->output().c_str());
            return false;
        }
        for (int i = 0; i < 100 && token.empty(); ++i) {
            token = test::read_file(dir.path() / "home/.config/halvorin/api-token");
            while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
            if (token.empty()) ::usleep(50000);
        }
        return !token.empty();
    }
};

Daemon& daemon_once() {
    // An object of static duration, not a leaked one: its destruction at exit ends the daemon
    // with the bench.
    static Daemon d;
    static const bool started = [] {
        if (d.start()) return true;
        std::fprintf(stderr, "hv_export: the daemon did not start\n");
        return false;
    }();
    (void)started;
    return d;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double g_curl_mbps = 0;

// kRuns runs of `argv` writing `out`; sets MB/s over the median time and the peak RSS.
bool export_runs(benchmark::State& state, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const fs::path& out, double& mbps) {
    std::vector<double> seconds;
    long rss = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            fs::remove(out);
            test::QuietRun r = test::run_to_null(argv, env);
            if (r.status != 0) {
                state.SkipWithError(("exit status " + std::to_string(r.status)).c_str());
                return false;
            }
            seconds.push_back(r.seconds);
            rss = std::max(rss, r.max_rss_kib);
        }
    }
    const double bytes = static_cast<double>(fs::file_size(out));
    mbps = bytes / 1e6 / median(seconds);
    state.counters["MB"] = bytes / 1e6;
    state.counters["MB_per_s"] = mbps;
    state.counters["median_ms"] = median(seconds) * 1000;
    state.counters["peak_rss_kib"] = static_cast<double>(rss);
    return true;
}

void BM_CurlExport(benchmark::State& state) {
    Daemon& d = daemon_once();
    if (d.token.empty()) return state.SkipWithError("no daemon");
    double mbps = 0;
    if (export_runs(state,
                    {"curl", "-s", "-o", (d.dir.path() / "curl.json").string(), "-H", "Authorization: Bearer " + d.token,
                     "http://127.0.0.1:" + std::to_string(d.port) + "/api/v1/audit/export"},
                    {"PATH=/usr/bin:/bin"}, d.dir.path() / "curl.json", mbps))
        g_curl_mbps = mbps;
}
BENCHMARK(BM_CurlExport)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HvExport(benchmark::State& state) {
    Daemon& d = daemon_once();
    if (d.token.empty()) return state.SkipWithError("no daemon");
    double mbps = 0;
    if (!export_runs(state,
                     {test::hv_binary().string(), "--api", "http://127.0.0.1:" + std::to_string(d.port), "audit",
                      "export", "-o", (d.dir.path() / "hv.json").string()},
                     {"PATH=/usr/bin:/bin", "HOME=" + (d.dir.path() / "home").string()}, d.dir.path() / "hv.json", mbps))
        return;
    if (g_curl_mbps > 0) state.counters["share_of_curl"] = mbps / g_curl_mbps;
}
BENCHMARK(BM_HvExport)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 1 GB chunked body from a canned peer: the peak resident size does not grow with the body.
void BM_HvExportGigabyte(benchmark::State& state) {
    test::TempDir dir("hv-bench-export-gb");
    const std::string piece = "10000\r\n" + std::string(1 << 16, 'a') + "\r\n";
    test::CannedPeer peer(test::CannedPeer::Kind::Tcp);
    peer.reply({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", piece, 15259, "0\r\n\r\n"});
    double mbps = 0;
    export_runs(state,
                {test::hv_binary().string(), "--api", peer.url(), "audit", "export", "-o", (dir.path() / "big.json").string()},
                {"PATH=/usr/bin:/bin", "HV_API_TOKEN=" + std::string(64, 'a')}, dir.path() / "big.json", mbps);
}
BENCHMARK(BM_HvExportGigabyte)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
