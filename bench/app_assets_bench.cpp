// Asset lookup of the window's page requests: the main script, a page route that falls back three
// times to the page document, a font; baseline: BrotliDecoderDecompress of the main script alone.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <string>
#include <vector>

#include "context/asset_table.hpp"

namespace {

using hv::app::assets::AssetEntry;

const AssetEntry& entry_like(std::string_view prefix, std::string_view suffix) {
    for (const auto& e : hv::app::assets::bundled_assets().entries)
        if (e.path.starts_with(prefix) && e.path.ends_with(suffix)) return e;
    std::abort();
}

void lookup(benchmark::State& state, std::string path) {
    const auto table = hv::app::assets::bundled_assets();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto a = hv::app::assets::lookup_asset(table, path);
        benchmark::DoNotOptimize(a);
        bytes += a->bytes.size();
    }
    state.SetBytesProcessed(std::int64_t(bytes));
}

void BM_LookupMainScript(benchmark::State& s) { lookup(s, std::string(entry_like("/assets/index-", ".js").path)); }
void BM_LookupRouteThreats(benchmark::State& s) { lookup(s, "/threats"); }
void BM_LookupFont(benchmark::State& s) { lookup(s, std::string(entry_like("/assets/geist-latin-wght", ".woff2").path)); }

void BM_BrotliDecodeMainScript(benchmark::State& state) {
    const auto table = hv::app::assets::bundled_assets();
    const AssetEntry& e = entry_like("/assets/index-", ".js");
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::vector<unsigned char> out(e.size);
        std::size_t n = out.size();
        auto r = BrotliDecoderDecompress(e.compressed, table.blob.data() + e.offset, &n, out.data());
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
        bytes += n;
    }
    state.SetBytesProcessed(std::int64_t(bytes));
}

}  // namespace

BENCHMARK(BM_BrotliDecodeMainScript);
BENCHMARK(BM_LookupMainScript);
BENCHMARK(BM_LookupRouteThreats);
BENCHMARK(BM_LookupFont);
