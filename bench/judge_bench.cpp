// One judgment (local mode, score over the gate) against the loopback stub, beside its baseline
// in the same run: a bare curl_easy_perform of the same POST on a fresh easy handle.
//   Judgment/1, Judgment/50     analyze_graph, 1 or 50 at once
//   BareCurl/1, BareCurl/50     curl_easy_perform, 1 or 50 threads at once
//   SharedClient                the shared client's fetch of the same request alone
// Goal: Judgment at most 1.5x BareCurl at the same concurrency.
#include <future>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <curl/curl.h>

#include "analyzer/judge_prompt.hpp"
#include "analyzer/provenance_graph.hpp"
#include "analyzer/slm.hpp"
#include "common/http_client.hpp"
#include "common/http_fetch.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "config/vendor.hpp"
#include "support/stub_server.hpp"

using namespace hv;

namespace {

constexpr const char* kReply = R"({"response":"VERDICT: SUSPICIOUS\nRisk Score: 62/100"})";

analyzer::ProvenanceGraph bench_graph() {
    analyzer::ProvenanceGraph g;
    for (uint32_t i = 0; i < 20; ++i) {
        analyzer::graph::EventNode e;
        e.kind_label = "FileOpen";
        e.process = "agent";
        e.target = "/home/u/project/file" + std::to_string(i);
        e.pid = 4242;
        g.add_node("evt:" + std::to_string(i), e);
    }
    return g;
}

struct Fixture {
    test::StubServer stub;
    std::unique_ptr<async::Runtime> rt;
    std::shared_ptr<analyzer::SlmAnalyzer> judge;
    analyzer::ProvenanceGraph graph = bench_graph();
    std::string body;

    Fixture() {
        log::set_filter("error");
        stub.on("GET", "/api/tags", test::StubReply{200, {}, "{}"});
        stub.on("POST", "/api/generate", test::StubReply{200, {{"Content-Type", "application/json"}}, kReply});
        config::vendor::set_ollama_origin_override(stub.url(""));
        rt = std::move(*async::Runtime::build(async::Runtime::Options{4, 4}));
        config::SlmConfig cfg;
        cfg.mode = config::SlmMode::Local;
        analyzer::SlmAnalyzer::Options opt;
        opt.blocking = rt->blocking_executor();
        judge = std::make_shared<analyzer::SlmAnalyzer>(cfg, opt);
        boost::asio::co_spawn(rt->executor(), judge->init(), boost::asio::use_future).get();
        json::Value b = json::Value::object();
        b["model"] = "gemma3:4b";
        b["prompt"] = analyzer::graph::build_graph_rag_prompt(graph, nullptr);
        b["stream"] = false;
        b["options"] = {{"temperature", 0.1}, {"num_predict", 512}};
        body = json::dump(b);
    }
};

Fixture& fixture() {
    static Fixture* f = new Fixture();  // left to the process exit
    return *f;
}

size_t bench_sink(char*, size_t size, size_t n, void*) { return size * n; }

void bare_call(const std::string& url, const std::string& body) {
    CURL* e = curl_easy_init();
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &bench_sink);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 120000L);
    curl_easy_perform(e);
    curl_slist_free_all(h);
    curl_easy_cleanup(e);
}

void Judgment(benchmark::State& state) {
    auto& f = fixture();
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<std::future<std::optional<analyzer::SlmVerdict>>> all;
        all.reserve(n);
        for (int i = 0; i < n; ++i)
            all.push_back(boost::asio::co_spawn(f.rt->executor(), f.judge->analyze_graph(f.graph, nullptr, 90),
                                                boost::asio::use_future));
        for (auto& v : all)
            if (!v.get()) state.SkipWithError("no verdict");
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The shared client alone (no prompt, no parse): where a judgment's time beyond the bare call goes.
void SharedClient(benchmark::State& state) {
    auto& f = fixture();
    static auto client = http::Client::create();
    for (auto _ : state) {
        http::Request r;
        r.url = f.stub.url("/api/generate");
        r.headers = {{"Content-Type", "application/json"}};
        r.body = f.body;
        auto reply = boost::asio::co_spawn(f.rt->executor(), http::fetch(*client, std::move(r)), boost::asio::use_future).get();
        if (!reply) state.SkipWithError("request failed");
    }
}

void BareCurl(benchmark::State& state) {
    auto& f = fixture();
    const int n = static_cast<int>(state.range(0));
    const std::string url = f.stub.url("/api/generate");
    for (auto _ : state) {
        if (n == 1) {
            bare_call(url, f.body);
            continue;
        }
        std::vector<std::thread> threads;
        threads.reserve(n);
        for (int i = 0; i < n; ++i) threads.emplace_back([&] { bare_call(url, f.body); });
        for (auto& t : threads) t.join();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(Judgment)->Arg(1)->Arg(50)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(SharedClient)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BareCurl)->Arg(1)->Arg(50)->UseRealTime()->Unit(benchmark::kMicrosecond);
