// POST /api/v1/skill-scan on the in-process API, beside the same scanner calls made in-process in
// the same run, over a tree of 10,000 files (js, py, json, .env and md, 1 to 64 KB) that also
// holds a node_modules of 100,000 small files:
//   Route      the route over HTTP (files/s = supply-chain reports per second); while it runs a
//              client asks GET /api/v1/health over one keep-alive connection: health_p99_ms
//              (goal < 5 ms) and health_p50_ms
//   Library    supply_chain::scan_directory, the injection walk (depth 4, its filter, the
//              one-file scan) and VerifiedRegistry::ingest_scan of every report
// Goal: Route files/s at least 0.9 of Library's.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/state.hpp"
#include "common/async.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "scanner/model_armor.hpp"
#include "scanner/scanner.hpp"
#include "scanner/skill_scan.hpp"
#include "scanner/supply_chain.hpp"
#include "support/api/api_server.hpp"
#include "support/http_client.hpp"
#include "support/temp.hpp"

using namespace hv;
namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 10'000;
constexpr int kModules = 100'000;
constexpr int kSupplyFiles = kFiles / 5 * 4;  // the md files are not supply-chain files

struct Tree {
    test::TempRoot root{false, "hv-bench-skill-route"};
    fs::path dir;

    Tree() {
        dir = root.path() / "work";
        std::mt19937 rng(11);
        const std::string words[] = {"const ", "value", " = ", "require(", "'x'", ");\n", "def ", "return ",
                                     "\"name\": ", "1.2.3", ", ", "import ", "os\n", "KEY=", "abc\n", "  "};
        const char* exts[] = {".js", ".py", ".json", ".env", ".md"};
        for (int i = 0; i < kFiles; ++i) {
            const std::size_t size = 1024 + rng() % (63 * 1024);
            std::string text;
            text.reserve(size + 16);
            while (text.size() < size) text += words[rng() % 16];
            const fs::path p = dir / ("d" + std::to_string(i % 100)) / ("s" + std::to_string(i % 7)) /
                               (i % 5 == 3 ? std::string(".env.") + std::to_string(i) : "f" + std::to_string(i) + exts[i % 5]);
            test::write_file(p, text);
        }
        for (int i = 0; i < kModules; ++i)
            test::write_file(dir / "node_modules" / ("p" + std::to_string(i / 20)) / ("m" + std::to_string(i % 20) + ".js"),
                             "module.exports = function () { return " + std::to_string(i) + "; };\n");
    }
};


// The injection pass: the one-file scan of each candidate, in one task (reads inline).
boost::asio::awaitable<std::set<std::string, std::less<>>> library_injection(std::vector<fs::path> files) {
    auto client = scanner::ModelArmorClient::create(config::ModelArmorConfig{});
    std::set<std::string, std::less<>> flagged;
    for (auto& p : files) {
        auto rep = co_await scanner::scan_file_for_injection_with_client(std::move(p), client);
        if (!rep.clean) flagged.insert(rep.path);
    }
    co_return flagged;
}

// The route's steps as library calls, without the HTTP layer, the gate or the bounded walk.
std::size_t library_scan(const fs::path& dir, scanner::VerifiedRegistry& registry) {
    auto reports = scanner::supply_chain::scan_directory(dir);
    std::vector<fs::path> candidates;
    for (auto& p : scanner::skill_surface::collect_files(dir, scanner::skill_surface::kInjectionDepth)) {
        const std::string name = p.filename().native();
        if (scanner::skill_surface::is_injection_candidate(utf8::is_valid(name) ? std::string_view(name) : ""))
            candidates.push_back(std::move(p));
    }
    boost::asio::io_context io;
    auto pending = boost::asio::co_spawn(io, library_injection(std::move(candidates)), boost::asio::use_future);
    io.run();
    const auto flagged = pending.get();
    for (const auto& r : reports) registry.ingest_scan(r.path, r, flagged.contains(r.path));
    return reports.size();
}

// The scans read through fscache, which drops each file's cached pages after reading: one
// untimed pass first, so that every timed pass of either benchmark starts from the same cache.
Tree& tree() {
    static Tree t;
    static const bool warmed = [] {
        scanner::VerifiedRegistry warm;
        return library_scan(t.dir, warm) > 0;
    }();
    (void)warmed;
    return t;
}

// CPU seconds of every thread of this process so far.
double process_cpu_s() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

void Library(benchmark::State& state) {
    Tree& t = tree();
    scanner::VerifiedRegistry registry;
    const double cpu0 = process_cpu_s();
    for (auto _ : state) {
        const std::size_t n = library_scan(t.dir, registry);
        if (n != kSupplyFiles) state.SkipWithError("not every file was scanned");
    }
    state.SetItemsProcessed(state.iterations() * kSupplyFiles);
    state.counters["process_cpu_s_per_scan"] = (process_cpu_s() - cpu0) / static_cast<double>(state.iterations());
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void Route(benchmark::State& state) {
    Tree& t = tree();
    test::ApiServer::Options opt;
    opt.prepare = [](api::ApiState& s) { s.registry = std::make_shared<scanner::VerifiedRegistry>(); };
    test::ApiServer api(std::move(opt));
    json::Value body = json::Value::object();
    body["path"] = t.dir.string();
    const std::string text = json::dump(body);
    std::vector<double> health_ms;
    const double cpu0 = process_cpu_s();
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread prober([&] {
            test::HttpClient conn(api.port);
            while (!done.load()) {
                const auto t0 = std::chrono::steady_clock::now();
                auto r = conn.request("GET", "/api/v1/health");
                const auto t1 = std::chrono::steady_clock::now();
                if (!r) break;
                health_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        test::HttpClient scan_client(api.port, "127.0.0.1", std::chrono::minutes(10));
        const auto r = scan_client.request("POST", "/api/v1/skill-scan",
                                           {{"Authorization", "Bearer " + api.full}, {"Content-Type", "application/json"}},
                                           text);
        done = true;
        prober.join();
        if (!r || r->status != 200 || json::Value::parse(r->body)["files_scanned"] != kSupplyFiles)
            state.SkipWithError("the scan failed");
    }
    state.SetItemsProcessed(state.iterations() * kSupplyFiles);
    state.counters["process_cpu_s_per_scan"] = (process_cpu_s() - cpu0) / static_cast<double>(state.iterations());
    state.counters["health_p50_ms"] = percentile(health_ms, 0.5);
    state.counters["health_p99_ms"] = percentile(health_ms, 0.99);
    state.counters["health_samples"] = static_cast<double>(health_ms.size());
}

}  // namespace

BENCHMARK(Library)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(Route)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
