// The file secret detector's per-line scan over a 64 MiB seeded corpus (source, logs, JSON and
// planted secrets of every kind) on one core, beside a raw Hyperscan block scan of the same 11
// expressions. Goal: at least 500 MiB/s; Nosey Parker's README gives 538 MiB/s for comparison.
// Fails when the findings differ from what was planted.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "raw_hyperscan.hpp"
#include "common/regex.hpp"
#include "secrets/detector.hpp"

namespace {

namespace detector = hv::secrets::detector;

struct Corpus {
    std::string text;
    std::size_t planted = 0;
};

const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus c;
        std::mt19937_64 rng(20261215);
        const std::vector<std::string> secrets = {
            "AKIAIOSFODNN7EXAMPLE",
            "aws_secret_access_key = \"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\"",
            "ghp_" + std::string(36, 'G'),
            "Authorization: Bearer sk-" + std::string(24, 'o'),
            "x-api-key: sk-ant-api03-" + std::string(45, 'a'),
            "  \"type\": \"service_account\",",
            "SLACK=xoxb-1234567890-abcdefghijkl",
            "-----BEGIN RSA PRIVATE KEY-----",
            "api_key = \"abcdefghijklmnopqrstuv\"",
            "auth_token: \"abcdefghijklmnopqrstuvwx\"",
            "db_password = 'correct-horse-battery'",
        };
        const std::size_t target = 64u << 20;
        c.text.reserve(target + 4096);
        std::uint64_t line = 0;
        while (c.text.size() < target) {
            const auto r = rng();
            ++line;
            if (line % 997 == 0) {
                c.text += secrets[(line / 997) % secrets.size()];
                c.text += '\n';
                ++c.planted;
                continue;
            }
            switch (r % 3) {
                case 0:
                    c.text += "    let value_" + std::to_string(r % 1000) + " = compute(input, " + std::to_string(r % 97) +
                              "); // process item " + std::to_string(line) + "\n";
                    break;
                case 1:
                    c.text += "2026-12-15T10:00:" + std::to_string(r % 60) + "Z INFO server: request handled path=/v1/items/" +
                              std::to_string(r % 100000) + " status=200 ms=" + std::to_string(r % 900) + "\r\n";
                    break;
                default:
                    c.text += "{\"id\":" + std::to_string(r % 1000000) + ",\"name\":\"widget-" + std::to_string(r % 777) +
                              "\",\"tags\":[\"a\",\"b\"],\"price\":" + std::to_string(r % 100) + ".99}\n";
                    break;
            }
        }
        return c;
    }();
    return c;
}

void BM_SecretScanPerLine(benchmark::State& state) {
    const Corpus& c = corpus();
    (void)detector::compiled_patterns();
    std::size_t found = 0;
    for (auto _ : state) {
        auto f = detector::scan_text("corpus", c.text);
        found = f.size();
        benchmark::DoNotOptimize(f.data());
    }
    if (found != c.planted) {
        state.SkipWithError(("findings " + std::to_string(found) + " != planted " + std::to_string(c.planted)).c_str());
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.text.size()));
    state.counters["findings"] = static_cast<double>(found);
    state.counters["goal_MiB_per_s"] = 500;
    state.counters["nosey_parker_MiB_per_s"] = 538;
}

void BM_RawHyperscanBlockScan(benchmark::State& state) {
    const Corpus& c = corpus();
    std::vector<std::string> exprs;
    for (const auto& row : detector::pattern_rows()) exprs.push_back(hv::regex::Regex::compile(row.pattern)->prefilter());
    const hv::bench::RawHyperscan hs(exprs);
    if (!hs.error().empty()) {
        state.SkipWithError(hs.error().c_str());
        return;
    }
    std::size_t matches = 0;
    for (auto _ : state) {
        matches = 0;
        matches = hs.count_matches(c.text);
        benchmark::DoNotOptimize(matches);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.text.size()));
    state.counters["match_ends"] = static_cast<double>(matches);
}

BENCHMARK(BM_SecretScanPerLine)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawHyperscanBlockScan)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
