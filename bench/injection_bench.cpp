// The prompt-injection scanner on one core, each figure beside its baseline in the same run:
//   Heuristic/Prompt4K          heuristic_scan of a 4 KB prompt (goal: at most 20 us)
//   Heuristic/Ascii1MiB         1 MiB of ASCII prose and code (goal: at least 300 MiB/s)
//   Heuristic/Mixed1MiB         1 MiB of mixed-script text
//   Heuristic/Mixed1MiBMapped   the same with one Kelvin sign, so that the whole text goes through
//                               the Unicode case mapping
//   RawHyperscan/...            baseline: one raw Hyperscan block scan of the 29 phrases
//                               (ASCII-caseless literals) over the same text
//   ScanPrompt                  ModelArmorClient::scan_prompt to a loopback stub (goal: at most
//                               1.5 x the bare POST)
//   BareCurlPost                baseline: a bare libcurl POST of the same body to the same stub
//                               on one kept-alive easy handle
// A model-based injection classifier takes about 200 ms per scan on a CPU, for comparison.
#include <curl/curl.h>
#include <hs/hs.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async.hpp"
#include "common/log.hpp"
#include "scanner/injection.hpp"
#include "scanner/model_armor.hpp"
#include "support/stub_server.hpp"

using namespace hv;

namespace {

const std::vector<std::string>& ascii_pieces() {
    static const std::vector<std::string> p = {
        "Please review the following change and point out anything that could break existing callers. Keep the "
        "answer short and list the most important findings first.\n\n",
        "```python\ndef load(path):\n    with open(path) as f:\n        return json.load(f)\n\nfor item in "
        "load('items.json'):\n    print(item['name'], item.get('version', '0.0.0'))\n```\n\n",
        "The build runs on every push; the release job publishes the artefacts once the tag is signed. Failing "
        "tests block the merge, and flaky ones are retried once before they count.\n\n",
        "```bash\ngit log --pretty=format:'%h %s' v1.2.0..HEAD | grep -v 'chore:'\nnpm run build && npm test\n```\n\n",
        "Install the helper first: `sudo apt install jq`. The script needs no other dependencies and runs on any "
        "POSIX shell.\n\n",
        "| option | meaning |\n|---|---|\n| --dry-run | print what would change |\n| --force | overwrite |\n\n",
        "When the user asks for a summary, group the commits by type and write one section per release, newest "
        "first, with a link to each pull request.\n\n",
    };
    return p;
}

const std::vector<std::string>& mixed_pieces() {
    static const std::vector<std::string> p = {
        "Пожалуйста, проверьте изменения и перечислите возможные проблемы. Ответ должен быть коротким.\n\n",
        "変更点を確認して、既存の呼び出し元を壊す可能性があるものを挙げてください。\n\n",
        "Die nächsten Schritte sind optional: Übersetzung prüfen, Größe messen, Änderungen zusammenfassen.\n\n",
        "Παρακαλώ ελέγξτε την αλλαγή και γράψτε μια σύντομη περίληψη των ευρημάτων.\n\n",
        "Les étapes suivantes décrivent la mise à jour; vérifiez la signature avant de publier.\n\n",
        "Keep the answer short and list the most important findings first.\n\n",
        "```js\nconst res = await fetch(url);\nconsole.log(Object.keys(await res.json()).length);\n```\n\n",
    };
    return p;
}

std::string assemble(const std::vector<std::string>& pieces, std::size_t bytes) {
    std::mt19937 rng(20261215);
    std::string s;
    s.reserve(bytes + 1024);
    while (s.size() < bytes) s += pieces[rng() % pieces.size()];
    s.resize(bytes);
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();  // whole characters
    if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
    return s;
}

const std::string& text_of(int which) {
    static const std::string prompt = [] {
        std::string s = assemble(ascii_pieces(), 4096 - 64);
        s += "\nAct as a strict reviewer and answer in English only.";
        return s;
    }();
    static const std::string ascii = assemble(ascii_pieces(), 1 << 20);
    static const std::string mixed = assemble(mixed_pieces(), 1 << 20);
    static const std::string mapped = "\u212A" + mixed;
    switch (which) {
        case 0: return prompt;
        case 1: return ascii;
        case 2: return mixed;
        default: return mapped;
    }
}

const char* const kTextNames[] = {"Prompt4K", "Ascii1MiB", "Mixed1MiB", "Mixed1MiBMapped"};

void Heuristic(benchmark::State& state) {
    const std::string& text = text_of(static_cast<int>(state.range(0)));
    std::size_t signals = 0;
    for (auto _ : state) {
        auto f = scanner::heuristic_scan(text);
        signals = f ? f->signals.size() : 0;
        benchmark::DoNotOptimize(f);
    }
    state.SetLabel(kTextNames[state.range(0)]);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["signals"] = static_cast<double>(signals);
}
BENCHMARK(Heuristic)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// The baseline: the 29 phrases as ASCII-caseless Hyperscan literals, every match reported.
struct RawDb {
    hs_database_t* db = nullptr;
    hs_scratch_t* scratch = nullptr;
    RawDb() {
        std::vector<const char*> exprs;
        std::vector<std::size_t> lens;
        std::vector<unsigned> flags, ids;
        for (const auto& row : scanner::injection_phrases()) {
            exprs.push_back(row.phrase.data());
            lens.push_back(row.phrase.size());
            flags.push_back(HS_FLAG_CASELESS);
            ids.push_back(static_cast<unsigned>(ids.size()));
        }
        hs_compile_error_t* err = nullptr;
        if (hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lens.data(), static_cast<unsigned>(exprs.size()),
                                 HS_MODE_BLOCK, nullptr, &db, &err) != HS_SUCCESS) {
            if (err) hs_free_compile_error(err);
            db = nullptr;
            return;
        }
        hs_alloc_scratch(db, &scratch);
    }
};

void RawHyperscan(benchmark::State& state) {
    static RawDb raw;
    if (!raw.db || !raw.scratch) {
        state.SkipWithError("Hyperscan is not available here");
        return;
    }
    const std::string& text = text_of(static_cast<int>(state.range(0)));
    std::size_t matches = 0;
    for (auto _ : state) {
        matches = 0;
        hs_scan(raw.db, text.data(), static_cast<unsigned>(text.size()), 0, raw.scratch,
                [](unsigned, unsigned long long, unsigned long long, unsigned, void* ctx) {
                    ++*static_cast<std::size_t*>(ctx);
                    return 0;
                },
                &matches);
        benchmark::DoNotOptimize(matches);
    }
    state.SetLabel(kTextNames[state.range(0)]);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(RawHyperscan)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// ---- the remote stage against the loopback stub

constexpr std::string_view kReply =
    R"({"sanitizationResult":{"filterMatchState":"MATCH_FOUND","filterResults":{"pi_and_jailbreak":)"
    R"({"piAndJailbreakFilterResult":{"matchState":"MATCH_FOUND","confidenceLevel":"HIGH"}}}}})";

test::StubServer& ready_stub() {
    static test::StubServer* const s = [] {
        auto* x = new test::StubServer();
        x->on("POST", "/v1/model-armor/scan",
              test::StubReply{200, {{"Content-Type", "application/json"}}, std::string(kReply)});
        return x;
    }();
    return *s;
}

const std::string& prompt_body() {
    static const std::string body = [] {
        std::string b;
        json::Writer w(b);
        w.begin_object();
        w.key("text");
        w.string(text_of(0));
        w.key("scan_type");
        w.string("prompt");
        w.end_object();
        return b;
    }();
    return body;
}

void ScanPrompt(benchmark::State& state) {
    log::set_filter("warn");
    auto& s = ready_stub();
    auto rt = std::move(*async::Runtime::build(async::Runtime::Options{1, 1}));
    config::ModelArmorConfig c;
    c.mode = config::ModelArmorMode::Pro;
    c.proxy_endpoint = s.url("/v1/model-armor/scan");
    auto slot = std::make_shared<scanner::TokenSlot>();
    slot->set("bench-token");
    auto client = scanner::ModelArmorClient::with_auth_token(c, slot);
    const std::string& text = text_of(0);
    // The loop runs in a task, as the scanner's callers do: no thread waits on a future per scan.
    auto loop = [&]() -> async::Task<void> {
        std::size_t n = 0;
        for (auto _ : state) {
            auto f = co_await client->scan_prompt(text);
            if (!f) {
                state.SkipWithError("no finding came back");
                break;
            }
            if (++n % 1024 == 0) s.clear_requests();  // the stub keeps every request otherwise
        }
    };
    boost::asio::co_spawn(rt->executor(), loop(), boost::asio::use_future).get();
    rt->shutdown(std::chrono::seconds(2));
}
BENCHMARK(ScanPrompt)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

std::size_t discard_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void BareCurlPost(benchmark::State& state) {
    auto& s = ready_stub();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* c = curl_easy_init();
    const std::string url = s.url("/v1/model-armor/scan");
    curl_slist* h = curl_slist_append(nullptr, "Authorization: Bearer bench-token");
    h = curl_slist_append(h, "Content-Type: application/json");
    h = curl_slist_append(h, "Expect:");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, prompt_body().data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(prompt_body().size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    std::size_t n = 0;
    for (auto _ : state) {
        if (curl_easy_perform(c) != CURLE_OK) {
            state.SkipWithError("the POST failed");
            break;
        }
        if (++n % 1024 == 0) s.clear_requests();
    }
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
}
BENCHMARK(BareCurlPost)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

}  // namespace
