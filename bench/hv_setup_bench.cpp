// Agent discovery of `hv setup --all` over /usr/bin plus a directory holding a 200 MB ELF named
// `claude`, beside listing and stat'ing the same entries (the baseline); its RSS growth. Then
// `hv sandbox -- /bin/true` from start to exit beside `unshare --mount --pid --fork /bin/true`,
// interleaved runs. The figures are the counters: milliseconds per pass or run, the ratios, and
// the RSS growth in KiB.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "setup.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPasses = 20;
constexpr int kRuns = 40;

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = 0;
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    return value;
}

size_t list_and_stat(const std::vector<std::string>& dirs) {
    size_t n = 0;
    for (const auto& dir : dirs) {
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) continue;
        while (const dirent* e = ::readdir(d)) {
            struct stat st {};
            if (::stat((dir + "/" + e->d_name).c_str(), &st) == 0) ++n;
        }
        ::closedir(d);
    }
    return n;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_Discovery(benchmark::State& state) {
    hv::test::TempDir dir("hv-bench-setup");
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    const fs::path elf = bin / "claude";
    hv::test::write_file(elf, hv::test::read_file("/bin/true"));
    fs::resize_file(elf, 200u << 20);
    ::chmod(elf.c_str(), 0755);
    const std::string path = "/usr/bin:" + bin.string();
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("SUDO_USER");
    const std::vector<std::string> dirs = {"/usr/bin", bin.string()};

    const long rss_before = rss_kib();
    std::vector<double> discovery, baseline;
    size_t found = 0, listed = 0;
    for (auto _ : state) {
        for (int i = 0; i < kPasses; ++i) {
            auto t0 = Clock::now();
            listed = list_and_stat(dirs);
            auto t1 = Clock::now();
            found = hv::cli::discover_all_agents().size();
            auto t2 = Clock::now();
            baseline.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            discovery.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        }
    }
    state.counters["discovery_ms"] = median(discovery);
    state.counters["list_stat_ms"] = median(baseline);
    state.counters["ratio"] = median(discovery) / median(baseline);
    state.counters["rss_growth_kib"] = static_cast<double>(rss_kib() - rss_before);
    state.counters["agents"] = static_cast<double>(found);
    state.counters["entries"] = static_cast<double>(listed);
}
BENCHMARK(BM_Discovery)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();


void BM_SandboxTrue(benchmark::State& state) {
    if (::geteuid() != 0) return state.SkipWithError("the sandbox comparison runs as root");
    hv::test::TempDir dir("hv-bench-sandbox");
    fs::create_directories(dir / "root/tmp");
    fs::create_directories(dir / "home");
    const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + (dir / "home").string(),
                                          "HALVORIN_TEST_ROOT=" + (dir / "root").string()};
    const std::vector<std::string> sandbox = {hv::test::hv_binary().string(), "sandbox", "--", "/bin/true"};
    const std::vector<std::string> unshare = {"unshare", "--mount", "--pid", "--fork", "/bin/true"};
    std::vector<double> hv_ms, unshare_ms;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            auto t0 = Clock::now();
            if (hv::test::run_to_null(unshare, env).status != 0) return state.SkipWithError("unshare failed");
            auto t1 = Clock::now();
            if (hv::test::run_to_null(sandbox, env).status != 0) return state.SkipWithError("hv sandbox failed");
            auto t2 = Clock::now();
            unshare_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            hv_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        }
    }
    state.counters["sandbox_ms"] = median(hv_ms);
    state.counters["unshare_ms"] = median(unshare_ms);
    state.counters["ratio"] = median(hv_ms) / median(unshare_ms);
}
BENCHMARK(BM_SandboxTrue)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
