// The DLP inline check of one outbound 1 MiB JSON body as the TLS capture runs it: inspect with
// three registered routes, detect_base64_exfil on the body and redact on its first 128 KiB.
// Reported as p50/p99 microseconds (aim: p99 <= 2 ms) for a clean body and one with planted keys,
// personal data and a base64 blob, beside a raw Hyperscan scan of the same patterns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "raw_hyperscan.hpp"
#include "common/regex.hpp"
#include "secrets/dlp.hpp"

namespace {

using hv::secrets::DlpEngine;

std::string b64(std::string_view in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += a[n >> 18], out += a[(n >> 12) & 63], out += a[(n >> 6) & 63], out += a[n & 63];
    }
    const std::size_t rest = in.size() - i;
    if (rest) {
        unsigned n = (unsigned char)in[i] << 16 | (rest == 2 ? (unsigned char)in[i + 1] << 8 : 0);
        out += a[n >> 18], out += a[(n >> 12) & 63];
        out += rest == 2 ? a[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string body(bool planted) {
    std::mt19937_64 rng(planted ? 7 : 3);
    static const char* words[] = {"the", "function", "returns", "a", "value", "when", "input", "is", "valid", "and",
                                  "logs", "an", "error", "otherwise", "refactor", "this", "module", "please"};
    std::string s = "{\"model\":\"claude-sonnet\",\"max_tokens\":4096,\"messages\":[";
    std::size_t n = 0;
    while (s.size() < (1u << 20) - 512) {
        if (n) s += ",";
        s += "{\"role\":\"user\",\"content\":\"";
        for (int w = 0; w < 40; ++w) {
            s += words[rng() % std::size(words)];
            s += ' ';
        }
        if (planted && n % 200 == 7) s += "key sk-ant-api03-" + std::string(48, 'q') + " ";
        if (planted && n % 150 == 3) s += "call 555-123-4567 or mail jane.doe@example.com ssn 123-45-6789 ";
        if (planted && n == 500) s += b64("db password: " + std::string(60, 'z')) + " ";
        s += "\"}";
        ++n;
    }
    s += "]}";
    return s;
}

std::string_view prefix(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    while (max > 0 && (static_cast<unsigned char>(s[max]) & 0xC0) == 0x80) --max;
    return s.substr(0, max);
}

void report(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["aim_p99_us"] = 2000;
}

void inline_check(benchmark::State& state, bool planted) {
    DlpEngine e;
    e.add_route("ANTHROPIC_API_KEY", "sk-ant-api03-registered-" + std::string(40, 'r'), "api.anthropic.com");
    e.add_route("OPENAI_API_KEY", "sk-registered-openai-" + std::string(30, 'o'), "api.openai.com");
    e.add_route("CORP_TOKEN", "corp-token-" + std::string(30, 'c'), ".corp.example");
    const std::string b = body(planted);
    (void)e.inspect("warm", "x");
    (void)hv::secrets::dlp::detect_base64_exfil("warm");
    (void)e.redact("warm");
    std::vector<double> us;
    bool blocked = false, found = false;
    std::uint64_t pii = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto v = e.inspect(b, "api.anthropic.com");
        auto f = hv::secrets::dlp::detect_base64_exfil(b);
        auto r = e.redact(prefix(b, 128u << 10));
        const auto t1 = std::chrono::steady_clock::now();
        blocked = v.kind != hv::secrets::DlpVerdict::Kind::Allow;
        found = f.has_value();
        pii = r.count;
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    if (planted && (!found || pii == 0)) state.SkipWithError("planted blob or PII not found");
    if (!planted && (blocked || found || pii)) state.SkipWithError("clean body gave a finding");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
    state.counters["pii"] = static_cast<double>(pii);
    report(state, us);
}

void BM_DlpInlineClean(benchmark::State& state) { inline_check(state, false); }
void BM_DlpInlinePlanted(benchmark::State& state) { inline_check(state, true); }

// The same expressions (seven provider rows, the base64 blob, the five PII rows) in one raw
// Hyperscan block scan of the whole body.
void raw(benchmark::State& state, bool planted) {
    std::vector<std::string> exprs;
    for (const auto& p : hv::secrets::provider_routes()) exprs.push_back(hv::regex::Regex::compile(p.pattern)->prefilter());
    for (const char* p : {R"([A-Za-z0-9+/]{40,}={0,2})", R"(\b(\d{3})-(\d{2})-(\d{4})\b)", R"(\b(\d{13,19})\b)",
                          R"(\b[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}\b)", R"(\b\d{3}[-.]?\d{3}[-.]?\d{4}\b)",
                          R"(\b(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})\b)"})
        exprs.push_back(hv::regex::Regex::compile(p)->prefilter());
    const hv::bench::RawHyperscan hs(exprs);
    if (!hs.error().empty()) {
        state.SkipWithError(hs.error().c_str());
        return;
    }
    const std::string b = body(planted);
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::size_t n = hs.count_matches(b);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(n);
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
    report(state, us);
}

void BM_RawHyperscanClean(benchmark::State& state) { raw(state, false); }
void BM_RawHyperscanPlanted(benchmark::State& state) { raw(state, true); }

BENCHMARK(BM_DlpInlineClean)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_DlpInlinePlanted)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_RawHyperscanClean)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_RawHyperscanPlanted)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
