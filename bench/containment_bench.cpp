// Session containment in a private network namespace with a fake resolver: 100 sessions
// contained (the table grows to 200 chains) and released, each timed, beside the raw work the
// engine wraps: one `nft -f` of the same ruleset text, and one mkdir plus cgroup.procs write.
// Needs root, cgroup2 and nft; skipped otherwise.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <numeric>
#include <optional>

#include "common/log.hpp"
#include "containment/containment.hpp"
#include "containment/ruleset.hpp"
#include "support/cgroup_lab.hpp"
#include "support/netns.hpp"

namespace fs = std::filesystem;
using namespace hv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSessions = 100;

template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::future<T> f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return f.get();
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

containment::Resolver lab_resolver() {
    return [](const std::string& hp) -> Result<std::vector<std::string>> {
        if (hp == "api.anthropic.com:443" || hp == "api.openai.com:443")
            return std::vector<std::string>{"10.9.0.2", "fd09::2"};
        return fail("failed to lookup address information: Name or service not known");
    };
}

// The lab, the test group and a quiet log, made once on the benchmark's (main) thread.
struct Lab {
    std::string why;
    std::unique_ptr<test::TestCgroup> group;
    std::unique_ptr<test::NetnsLab> net;
    fs::path rules;

    Lab() {
        log::set_filter("off");
        if (test::run_quiet({"nft", "--version"}) != 0) {
            why = "nft is not installed";
            return;
        }
        group = test::TestCgroup::make(why);
        if (!group) return;
        net = test::NetnsLab::enter(why);
        if (!net) return;
        char tmpl[] = "/tmp/hv-contain-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            why = "no temporary directory";
            return;
        }
        rules = tmpl;
    }
    ~Lab() {
        std::error_code ec;
        if (!rules.empty()) fs::remove_all(rules, ec);
    }
    bool ok() const { return net != nullptr && !rules.empty(); }
};

Lab& lab() {
    static Lab l;
    return l;
}

void BM_ContainRelease100(benchmark::State& state) {
    Lab& l = lab();
    if (!l.ok()) {
        state.SkipWithError(l.why.c_str());
        return;
    }
    std::vector<double> contain_ms, release_ms;
    for (auto _ : state) {
        std::vector<std::unique_ptr<test::ProcessTree>> trees;
        for (int i = 0; i < kSessions; ++i) trees.push_back(std::make_unique<test::ProcessTree>());
        boost::asio::thread_pool pool(2);
        containment::ContainmentEngine::Options o;
        o.cgroup_base = l.group->path() / "halvorin";
        o.cgroup2_mount = l.group->mount();
        o.resolver = lab_resolver();
        o.ruleset_dir = l.rules / "nft";
        containment::ContainmentEngine engine(pool.get_executor(), o);
        for (int i = 0; i < kSessions; ++i) {
            const auto t0 = Clock::now();
            auto r = run(engine.contain_session("bench-" + std::to_string(i), static_cast<uint32_t>(trees[i]->root()), "claude"));
            contain_ms.push_back(ms_since(t0));
            if (!r) state.SkipWithError(r.error().to_string().c_str());
        }
        for (int i = 0; i < kSessions; ++i) {
            const auto t0 = Clock::now();
            (void)run(engine.release_session("bench-" + std::to_string(i)));
            release_ms.push_back(ms_since(t0));
        }
        pool.join();
    }
    auto mean = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); };
    state.counters["contain_ms"] = mean(contain_ms);
    state.counters["release_ms"] = mean(release_ms);
    state.counters["contain_1st_ms"] = contain_ms.front();
    state.counters["contain_100th_ms"] = contain_ms[kSessions - 1];
    state.counters["release_1st_ms"] = release_ms.front();
    state.counters["release_100th_ms"] = release_ms[kSessions - 1];
    state.counters["contain_growth_x"] = contain_ms[kSessions - 1] / contain_ms.front();
    state.counters["aim_contain_ms"] = 50;
}
BENCHMARK(BM_ContainRelease100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One `nft -f` of the ruleset text the engine writes for a session (the chain replaced in place
// from the second run on), without the resolver, the file handling or the cgroup.
void BM_RawNftLoad(benchmark::State& state) {
    Lab& l = lab();
    if (!l.ok()) {
        state.SkipWithError(l.why.c_str());
        return;
    }
    const fs::path group = l.group->path() / "raw-nft";
    fs::create_directories(group);
    const std::string text = containment::ruleset_text("contain_raw", containment::nft_cgroup_path(group),
                                                       containment::cgroup_level(group, l.group->mount()),
                                                       {"10.9.0.2"}, {"fd09::2"});
    const fs::path file = l.rules / "raw.conf";
    std::ofstream(file) << text;
    for (auto _ : state) {
        auto r = containment::run_program("nft", {"-f", file.string()});
        if (!r || !r->success()) state.SkipWithError("nft -f failed");
    }
    (void)containment::run_program("nft", {"delete", "table", "inet", "halvorin"});
    ::rmdir(group.c_str());
}
BENCHMARK(BM_RawNftLoad)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// One mkdir of a cgroup and one write of a live pid to its cgroup.procs (moving it back and
// removing the group are not timed).
void BM_RawCgroupMove(benchmark::State& state) {
    Lab& l = lab();
    if (!l.ok()) {
        state.SkipWithError(l.why.c_str());
        return;
    }
    test::ProcessTree tree;
    const std::string pid = std::to_string(tree.root());
    int i = 0;
    for (auto _ : state) {
        const fs::path g = l.group->path() / ("raw-" + std::to_string(i++));
        ::mkdir(g.c_str(), 0755);
        {
            std::ofstream procs(g / "cgroup.procs");
            procs << pid;
        }
        state.PauseTiming();
        {
            std::ofstream back(l.group->path() / "cgroup.procs");
            back << pid;
        }
        ::rmdir(g.c_str());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RawCgroupMove)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
