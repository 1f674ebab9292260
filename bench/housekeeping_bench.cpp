// Periodic housekeeping passes.
//
// BM_ScanPass: one agent process scan (session::scan reconcile) over the real /proc while 5,000
// extra processes run; BM_BareProcWalk, in the same run, lists /proc and reads each process's
// comm and cmdline, the floor any scan pays. Goal: scan < 200 ms and at most 2x the walk.
// BM_ExfilPass: one exfiltration pass over 10,000 tracked pids (goal < 20 ms); the variant with
// 100 alerting pids runs with logging off and no subscriber, so it measures the scoring and the
// threat building, not the terminal.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/log.hpp"
#include "pipeline/housekeeping.hpp"
#include "pipeline/threats.hpp"
#include "secrets/exfil_indicators.hpp"
#include "session/store.hpp"

namespace {

using namespace hv;

constexpr int kExtraProcesses = 5000;

// Children that only wait to be killed; killed and reaped when the object goes.
class IdleChildren {
public:
    explicit IdleChildren(int n) {
        pids_.reserve(n);
        for (int i = 0; i < n; ++i) {
            const pid_t p = ::fork();
            if (p == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() == 1) ::_exit(0);
                for (;;) ::pause();
            }
            if (p < 0) break;
            pids_.push_back(p);
        }
    }
    ~IdleChildren() {
        for (pid_t p : pids_) ::kill(p, SIGKILL);
        for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
    }
    size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

IdleChildren& extra_processes() {
    static IdleChildren children(kExtraProcesses);
    return children;
}

size_t read_small(const std::string& path, char* buf, size_t cap) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf + total, cap - total);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
        if (total == cap) break;
    }
    ::close(fd);
    return total;
}

void BM_BareProcWalk(benchmark::State& state) {
    state.counters["processes_extra"] = static_cast<double>(extra_processes().size());
    std::vector<char> buf(1 << 16);
    for (auto _ : state) {
        size_t bytes = 0;
        size_t procs = 0;
        DIR* d = ::opendir("/proc");
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            const std::string base = std::string("/proc/") + e->d_name;
            bytes += read_small(base + "/comm", buf.data(), buf.size());
            bytes += read_small(base + "/cmdline", buf.data(), buf.size());
            ++procs;
        }
        ::closedir(d);
        benchmark::DoNotOptimize(bytes);
        state.counters["processes"] = static_cast<double>(procs);
    }
}
BENCHMARK(BM_BareProcWalk)->Unit(benchmark::kMillisecond);

void BM_ScanPass(benchmark::State& state) {
    state.counters["processes_extra"] = static_cast<double>(extra_processes().size());
    auto store = session::SessionStore::open_temp();
    if (!store) {
        state.SkipWithError("no session store");
        return;
    }
    size_t agents = 0;
    const pipeline::scan::AgentCallback on_agent = [&agents](uint32_t) { ++agents; };
    const pipeline::scan::Options options;
    boost::asio::io_context io;
    for (auto _ : state) {
        boost::asio::co_spawn(io, pipeline::scan::reconcile(**store, nullptr, nullptr, on_agent, options),
                              boost::asio::detached);
        io.run();
        io.restart();
    }
    state.counters["agents_seen"] = static_cast<double>(agents);
}
BENCHMARK(BM_ScanPass)->Unit(benchmark::kMillisecond);

void exfil_pass(benchmark::State& state, uint32_t alerting) {
    log::set_filter("off");
    auto store = session::SessionStore::open_temp();
    if (!store) {
        state.SkipWithError("no session store");
        return;
    }
    secrets::ExfilIndicators tracker;
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < 10'000; ++i) {
        // Pids far above any real one: their names are "pid:N", read from nothing.
        const bool alert = i < alerting;
        tracker.put({t0, t0, 3'000'000'000u + i, alert ? 2u : 1u, alert ? 1u : 0u, 0, 0});
    }
    const pipeline::ThreatSinks sinks{};
    for (auto _ : state) pipeline::score_exfiltration(tracker, **store, sinks, t0);
    log::set_filter("info");
}
void BM_ExfilPass(benchmark::State& state) { exfil_pass(state, 0); }
void BM_ExfilPass100Alerting(benchmark::State& state) { exfil_pass(state, 100); }
BENCHMARK(BM_ExfilPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExfilPass100Alerting)->Unit(benchmark::kMillisecond);

}  // namespace
