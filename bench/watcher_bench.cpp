// The live skill watcher and the install-command parser, each beside its baseline in the same run:
//   WatcherWriteToQueue  1,000 watched skill directories; from a 1 KB write into a skill file to
//                        its path on the queue, 10,000 writes (counters p50_us, p99_us; goal:
//                        p99 at most 10 ms)
//   BareInotifyLoop      baseline: a thread of its own reading inotify on the same directories,
//                        from the same write to the notice it hands over
//   ParseNonInstall      parse_install_command for an exec that installs nothing (goal: at most
//                        1 us)
//   ParseInstall         the same for "npm install lodash@4"
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/async.hpp"
#include "common/log.hpp"
#include "scanner/osv/osv.hpp"
#include "scanner/watcher/watcher.hpp"
#include "support/temp.hpp"

using namespace hv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDirs = 1000;
constexpr int kWrites = 10000;

struct Homes {
    test::TempRoot root{false, "hv-bench-watch"};
    fs::path home;
    std::vector<fs::path> files;  // one per watched directory
    std::string kilobyte;

    Homes() {
        home = root.path() / "home" / "u";
        root.set_env("HOME", home.string());
        for (int i = 0; i < kDirs; ++i) {
            const fs::path f = home / ".claude/skills" / ("s" + std::to_string(i)) / "SKILL.md";
            test::write_file(f, "");
            files.push_back(f);
        }
        const std::string line = "Use this skill to format the project's sources before each commit.\n";
        while (kilobyte.size() < 1024) kilobyte += line;
        kilobyte.resize(1024);
    }

    // Each write brings bytes the file has not held: the watcher reports a file that reads as at
    // its last report only once a minute.
    void write_one(int i) {
        (void)std::to_chars(kilobyte.data(), kilobyte.data() + 20, ++writes);
        const int fd = ::open(files[static_cast<std::size_t>(i % kDirs)].c_str(), O_WRONLY | O_CLOEXEC);
        (void)!::pwrite(fd, kilobyte.data(), kilobyte.size(), 0);
        ::close(fd);
    }
    std::uint64_t writes = 0;
};

Homes& homes() {
    static Homes h;
    return h;
}

void report(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void WatcherWriteToQueue(benchmark::State& state) {
    Homes& h = homes();
    log::set_filter("warn");
    auto rt = async::Runtime::build(async::Runtime::Options{1, 1});
    if (!rt) {
        state.SkipWithError("no runtime");
        return;
    }
    auto started = scanner::watcher::start((*rt)->executor(), 64);
    if (!started) {
        state.SkipWithError("the watcher did not start");
        return;
    }
    h.write_one(0);  // the first scan builds the rule tables
    while (!started->paths.try_receive()) std::this_thread::yield();

    std::vector<double> us;
    us.reserve(kWrites);
    int i = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        h.write_one(i++);
        while (!started->paths.try_receive()) {
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report(state, us);
    started->watcher.reset();
    (*rt)->shutdown(std::chrono::seconds(2));
    log::set_filter("info");
}

void BareInotifyLoop(benchmark::State& state) {
    Homes& h = homes();
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (const auto& f : h.files) ::inotify_add_watch(fd, f.parent_path().c_str(), IN_MODIFY | IN_CREATE | IN_ATTRIB | IN_MOVED_TO);
    std::atomic<std::uint64_t> seen{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        alignas(inotify_event) char buf[64 * 1024];
        while (!stop.load()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                seen.fetch_add(1, std::memory_order_release);
            }
        }
    });
    std::vector<double> us;
    us.reserve(kWrites);
    int i = 0;
    for (auto _ : state) {
        const std::uint64_t before = seen.load(std::memory_order_acquire);
        const auto t0 = Clock::now();
        h.write_one(i++);
        while (seen.load(std::memory_order_acquire) == before) {
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report(state, us);
    stop = true;
    reader.join();
    ::close(fd);
}

void ParseNonInstall(benchmark::State& state) {
    const std::string process = "/usr/bin/git";
    const std::string command = "git -c core.pager=cat log --oneline -n 20 -- src/main.rs";
    for (auto _ : state) benchmark::DoNotOptimize(scanner::osv::parse_install_command(process, command));
}

void ParseInstall(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(scanner::osv::parse_install_command("npm", "npm install lodash@4"));
}

}  // namespace

BENCHMARK(WatcherWriteToQueue)->Iterations(kWrites)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BareInotifyLoop)->Iterations(kWrites)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ParseNonInstall);
BENCHMARK(ParseInstall);
