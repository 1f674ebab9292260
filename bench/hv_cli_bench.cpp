// `hv status` from start to exit, 200 runs, beside `curl -s` of GET /api/v1/status with the same
// bearer token, both against one real daemon on a temporary root; then `hv events --follow` of
// 200,000 event lines from a socket peer, written to /dev/null. The figures are the counters:
// median and p99 in milliseconds per command, lines per second for the stream.
#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/canned_peer.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 200;
constexpr size_t kStreamLines = 200000;


struct Daemon {
    hv::test::TempDir dir{"hv-bench-cli"};
    std::unique_ptr<hv::test::DaemonProcess> process;
    hv::test::ReservedPort reserved;  // the API's port, nobody else's while the daemon lives
    uint16_t port = reserved.port();
    std::string token;
    fs::path socket;

    bool start() {
        socket = dir.path() / "d.sock";
        const fs::path cfg = dir.write("daemon.toml", "[daemon]\nsocket_path = \"" + socket.string() +
                                                          "\"\n\n[http_api]\nbind = \"127.0.0.1:" + std::to_string(port) +
                                                          "\"\n");
        // As nobody when run as root, like the test daemons, so that its token lands under HOME.
        ::chmod(dir.path().c_str(), 0777);
        ::chmod(cfg.c_str(), 0644);
        hv::test::DaemonProcess::Options opt;
        opt.env = hv::test::DaemonProcess::env_under(dir.path(), cfg);
        opt.drop_to_nobody = true;
        process = std::make_unique<hv::test::DaemonProcess>(dir.path(), opt);
        if (!process->wait_for("HTTP management API listening", std::chrono::seconds(30))) {
            std::fprintf(stderr, "%s\n", process->output().c_str());
            return false;
        }
        for (int i = 0; i < 100 && token.empty(); ++i) {
            token = hv::test::read_file(dir.path() / "home/.config/halvorin/api-token");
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
        std::fprintf(stderr, "hv_cli: the daemon did not start\n");
        return false;
    }();
    (void)started;
    return d;
}

// Runs `argv` kRuns times and sets the median and p99 of the wall time.
void time_runs(benchmark::State& state, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<double> ms;
    ms.reserve(kRuns);
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            auto t0 = Clock::now();
            int status = hv::test::run_to_null(argv, env).status;
            auto t1 = Clock::now();
            if (status != 0) {
                state.SkipWithError(("exit status " + std::to_string(status)).c_str());
                return;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_HvStatus(benchmark::State& state) {
    Daemon& d = daemon_once();
    if (d.token.empty()) return state.SkipWithError("no daemon");
    time_runs(state,
              {hv::test::hv_binary().string(), "--socket", d.socket.string(), "--api",
               "http://127.0.0.1:" + std::to_string(d.port), "status"},
              {"PATH=/usr/bin:/bin", "HOME=" + (d.dir.path() / "home").string()});
}
BENCHMARK(BM_HvStatus)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlStatus(benchmark::State& state) {
    Daemon& d = daemon_once();
    if (d.token.empty()) return state.SkipWithError("no daemon");
    time_runs(state,
              {"curl", "-s", "-H", "Authorization: Bearer " + d.token,
               "http://127.0.0.1:" + std::to_string(d.port) + "/api/v1/status"},
              {"PATH=/usr/bin:/bin"});
}
BENCHMARK(BM_CurlStatus)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HvFollowStream(benchmark::State& state) {
    hv::test::TempDir dir("hv-bench-follow");
    hv::test::CannedPeer peer(hv::test::CannedPeer::Kind::Unix, dir.path() / "d.sock");
    const std::string event =
        R"({"type":"event","payload":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","kind":"llm_request","pid":4242,"uid":1000,"process":"claude","target":"api.anthropic.com:443","allowed":true,"reason":null,"timestamp":"2026-01-01T00:00:00.123456789Z"}})"
        "\n";
    // The peer writes a thousand lines per call, so that its own writes cost little beside hv.
    std::string block;
    for (int i = 0; i < 1000; ++i) block += event;
    peer.reply({"{\"type\":\"subscribed\"}\n", block, kStreamLines / 1000, ""});
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        const int status = hv::test::run_to_null({hv::test::hv_binary().string(), "--socket",
                                                  (dir.path() / "d.sock").string(), "events", "--follow"},
                                                 {"PATH=/usr/bin:/bin"})
                               .status;
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (status != 0) return state.SkipWithError("hv events --follow failed");
    }
    state.counters["lines_per_s"] = static_cast<double>(kStreamLines) / seconds;
}
BENCHMARK(BM_HvFollowStream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
