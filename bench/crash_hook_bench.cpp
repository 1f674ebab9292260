// From a fault in a child process to its report's final name in the queue directory, 200
// children per case, p50/p99 in microseconds:
//   SignalPath     the child installs the hook, notes its clock, raises SIGSEGV
//   TerminatePath  the same, then an exception escapes a std::thread
//   PlainWrite     baseline: the child notes its clock, writes 4 KiB to a temporary name in the
//                  same directory and renames it to "<n>.json"
// The parent sees the final name through inotify; the child's clock reading comes over a pipe.
// Goal: signal path p99 at most 2 ms and at most 3x the plain write.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/log.hpp"
#include "crash_report/crash_report.hpp"
#include "support/temp.hpp"

using namespace hv;
namespace fs = std::filesystem;

namespace {

constexpr int kChildren = 200;

int64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

enum class Fault { Signal, Terminate, Plain };

// One child: its fault and the time from the clock note to the final ".json" name.
double one_child(Fault fault, const fs::path& queue, int inotify_fd, int n) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        if (fault != Fault::Plain) {
            log::Capture quiet(true);
            auto reporter = crash_report::CrashReporter::with_endpoint(true, "https://127.0.0.1:1/crash");
            crash_report::CrashReporter::install_panic_hook(reporter);
        }
        const int64_t t0 = now_ns();
        if (::write(pipefd[1], &t0, sizeof t0) != sizeof t0) ::_exit(3);
        switch (fault) {
            case Fault::Signal:
                ::raise(SIGSEGV);
                break;
            case Fault::Terminate:
                std::thread([] { throw std::runtime_error("bench fault"); }).join();
                break;
            case Fault::Plain: {
                static char block[4096];
                const std::string tmp = (queue / (std::to_string(n) + ".tmp")).string();
                const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd < 0 || ::write(fd, block, sizeof block) != sizeof block) ::_exit(4);
                ::close(fd);
                ::rename(tmp.c_str(), (queue / (std::to_string(n) + ".json")).c_str());
                break;
            }
        }
        ::_exit(0);
    }
    ::close(pipefd[1]);
    int64_t t0 = 0;
    const bool got_clock = ::read(pipefd[0], &t0, sizeof t0) == sizeof t0;
    ::close(pipefd[0]);
    double us = -1;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        pollfd p{inotify_fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t len = ::read(inotify_fd, buf, sizeof buf);
        const int64_t seen = now_ns();
        bool done = false;
        for (ssize_t off = 0; off < len;) {
            auto* ev = reinterpret_cast<inotify_event*>(buf + off);
            if (ev->len && std::string_view(ev->name).ends_with(".json")) done = true;
            off += sizeof(inotify_event) + ev->len;
        }
        if (done) {
            us = (seen - t0) / 1000.0;
            break;
        }
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(queue, ec)) fs::remove(e.path(), ec);  // keep the queue below 50
    return got_clock ? us : -1;
}

void run(benchmark::State& state, Fault fault) {
    test::TempRoot root;
    // The queue the hook uses (made once here so inotify can watch it).
    auto reporter = crash_report::CrashReporter::with_endpoint(true, "https://127.0.0.1:1/crash");
    const fs::path queue = reporter->queue_dir();
    std::error_code ec;
    fs::create_directories(queue, ec);
    ::chmod(queue.c_str(), 0700);
    const int in = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(in, queue.c_str(), IN_CREATE | IN_MOVED_TO);
    std::vector<double> us;
    for (auto _ : state) {
        us.clear();
        for (int i = 0; i < kChildren; ++i) {
            const double t = one_child(fault, queue, in, i);
            if (t < 0) {
                state.SkipWithError("a child's report did not appear");
                ::close(in);
                return;
            }
            us.push_back(t);
        }
    }
    ::close(in);
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["goal_p99_us"] = 2000;
}

void SignalPath(benchmark::State& s) { run(s, Fault::Signal); }
void TerminatePath(benchmark::State& s) { run(s, Fault::Terminate); }
void PlainWrite(benchmark::State& s) { run(s, Fault::Plain); }

}  // namespace

BENCHMARK(SignalPath)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(TerminatePath)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainWrite)->Iterations(1)->Unit(benchmark::kMillisecond);
