// The supply-chain scanner and the automatic skill scan on one core, warm cache, over 10,000
// files (js, py, json and .env, 1 to 64 KB), each figure beside the baseline in the same run:
//   ScanDirectory     supply_chain::scan_directory of the tree (goal: at least 5,000 files/s)
//   ScanAll           the automatic skill scan of one home holding the same files under .claude
//                     (goal: at least 1,000 files/s; .claude/skills is empty here)
//   RawReadBlake3     baseline: read each file whole and BLAKE3 it
//   ScanAll200k       the automatic skill scan of one home holding 199,800 small files in 200
//                     directories under .claude (200,000 entries: the walk's bound), with the
//                     peak RSS of the scan itself (peak_rss_mib; VmHWM reset just before) and the
//                     most descriptors the process held while it ran (peak_fds, sampled every
//                     millisecond, beside fds_before)
//   RawRead200k       baseline: read and BLAKE3 each of those files
#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async.hpp"
#include "common/digest.hpp"
#include "common/log.hpp"
#include "fscache/fscache.hpp"
#include "report.hpp"
#include "scanner/patterns/patterns.hpp"
#include "scanner/skill_scan.hpp"
#include "scanner/supply_chain.hpp"
#include "support/temp.hpp"

using namespace hv;
namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 10000;

struct Tree {
    test::TempRoot root{false, "hv-bench-skill"};
    fs::path home;
    fs::path tree;  // home/.claude
    std::vector<fs::path> files;

    Tree() {
        home = root.path() / "home" / "u";
        root.set_env("HOME", home.string());
        tree = home / ".claude";
        std::mt19937 rng(7);
        const std::string words[] = {"const ", "value", " = ", "require(", "'x'", ");\n", "def ", "return ",
                                     "\"name\": ", "1.2.3", ", ", "import ", "os\n", "KEY=", "abc\n", "  "};
        const char* exts[] = {".js", ".py", ".json", ".env"};
        for (int i = 0; i < kFiles; ++i) {
            const std::size_t size = 1024 + rng() % (63 * 1024);
            std::string text;
            text.reserve(size + 16);
            while (text.size() < size) text += words[rng() % 16];
            const fs::path p = tree / ("d" + std::to_string(i % 100)) /
                               (i % 4 == 3 ? std::string(".env.") + std::to_string(i) : "f" + std::to_string(i) + exts[i % 4]);
            test::write_file(p, text);
            files.push_back(p);
        }
    }
};

Tree& tree() {
    static Tree t;
    return t;
}

// 200 directories of 999 small files (js, py, json, md) under ~/.claude.
struct BigTree {
    test::TempRoot root{false, "hv-bench-skill-200k"};
    fs::path home;
    std::vector<fs::path> files;
    std::size_t supply_files = 0;  // the js, py and json ones

    BigTree() {
        home = root.path() / "home" / "u";
        root.set_env("HOME", home.string());
        const char* exts[] = {".js", ".py", ".json", ".md"};
        for (int d = 0; d < 200; ++d) {
            const fs::path dir = home / ".claude" / ("d" + std::to_string(d));
            fs::create_directories(dir);
            for (int f = 0; f < 999; ++f) {
                const fs::path p = dir / ("f" + std::to_string(f) + exts[f % 4]);
                test::write_file(p, "const value = require('x'); // " + std::to_string(d * 1000 + f) + "\n");
                files.push_back(p);
                supply_files += f % 4 != 3;
            }
        }
    }
};

BigTree& big_tree() {
    static BigTree t;
    return t;
}

void ScanDirectory(benchmark::State& state) {
    Tree& t = tree();
    for (auto _ : state) {
        auto reports = scanner::supply_chain::scan_directory(t.tree);
        benchmark::DoNotOptimize(reports);
        if (reports.size() != kFiles) state.SkipWithError("not every file was scanned");
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void ScanAll(benchmark::State& state) {
    Tree& t = tree();
    auto rt = async::Runtime::build(async::Runtime::Options{1, 1});
    if (!rt) {
        state.SkipWithError("no runtime");
        return;
    }
    auto scan = [&] {
        return boost::asio::co_spawn((*rt)->executor(), scanner::skill_surface::scan_all((*rt)->blocking_executor()),
                                     boost::asio::use_future)
            .get();
    };
    // One untimed pass first: the pattern prefilter is compiled once per process, on first use.
    (void)scan();
    for (auto _ : state) {
        auto res = scan();
        benchmark::DoNotOptimize(res);
        if (res.files_scanned != kFiles) state.SkipWithError("not every file was scanned");
    }
    (*rt)->shutdown(std::chrono::seconds(2));
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void RawReadBlake3(benchmark::State& state) {
    Tree& t = tree();
    for (auto _ : state) {
        for (const auto& p : t.files) {
            auto bytes = fscache::read(p);
            benchmark::DoNotOptimize(digest::blake3_hex(bytes ? *bytes : std::string()));
        }
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void ScanAll200k(benchmark::State& state) {
    BigTree& t = big_tree();
    auto rt = async::Runtime::build(async::Runtime::Options{1, 1});
    if (!rt) {
        state.SkipWithError("no runtime");
        return;
    }
    (void)scanner::patterns::scan_file_patterns("warm", "");
    long before = 0, peak = 0;
    const auto open_fds = [] {
        std::size_t n = 0;
        std::error_code ec;
        for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
        return n;
    };
    std::size_t fds_before = 0;
    std::atomic<std::size_t> peak_fds{0};
    for (auto _ : state) {
        before = bench::self_status_kib("VmRSS");
        fds_before = open_fds();
        bench::reset_peak_rss();
        std::atomic<bool> done{false};
        std::thread sampler([&] {
            while (!done.load()) {
                peak_fds.store(std::max(peak_fds.load(), open_fds()));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        auto res = boost::asio::co_spawn((*rt)->executor(), scanner::skill_surface::scan_all((*rt)->blocking_executor()),
                                         boost::asio::use_future)
                       .get();
        done.store(true);
        sampler.join();
        peak = bench::self_status_kib("VmHWM");
        benchmark::DoNotOptimize(res);
        if (res.files_scanned != t.supply_files) state.SkipWithError("not every supply-chain file was scanned");
    }
    (*rt)->shutdown(std::chrono::seconds(2));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.files.size()));
    state.counters["rss_before_mib"] = static_cast<double>(before) / 1024;
    state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024;
    state.counters["fds_before"] = static_cast<double>(fds_before);
    state.counters["peak_fds"] = static_cast<double>(peak_fds.load());
}

void RawRead200k(benchmark::State& state) {
    BigTree& t = big_tree();
    for (auto _ : state) {
        for (const auto& p : t.files) {
            auto bytes = fscache::read(p);
            benchmark::DoNotOptimize(digest::blake3_hex(bytes ? *bytes : std::string()));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.files.size()));
}

}  // namespace

BENCHMARK(RawReadBlake3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ScanDirectory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ScanAll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(RawRead200k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(ScanAll200k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
