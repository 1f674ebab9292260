// issue_leaf throughput: every call makes one P-256 key and one ECDSA signature.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "identity/ca.hpp"

namespace {

const hv::identity::SpiffeCa& bench_ca() {
    static const hv::identity::SpiffeCa ca = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "hv-bench-ca-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        auto r = hv::identity::SpiffeCa::load_or_generate({std::filesystem::path(tmpl) / "spiffe-ca", false});
        if (!r) std::abort();
        std::error_code ec;
        std::filesystem::remove_all(tmpl, ec);
        return std::move(*r);
    }();
    return ca;
}

void BM_IssueLeaf(benchmark::State& state) {
    const auto& ca = bench_ca();
    for (auto _ : state) {
        auto leaf = ca.issue_leaf("api.example.test");
        if (!leaf) state.SkipWithError("issue_leaf failed");
        benchmark::DoNotOptimize(leaf);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IssueLeaf)->UseRealTime();
BENCHMARK(BM_IssueLeaf)->Threads(4)->UseRealTime();

void BM_IssueLeafIp(benchmark::State& state) {
    const auto& ca = bench_ca();
    for (auto _ : state) {
        auto leaf = ca.issue_leaf("127.0.0.1");
        benchmark::DoNotOptimize(leaf);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IssueLeafIp)->UseRealTime();

}  // namespace
