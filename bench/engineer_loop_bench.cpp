// One agent turn: a loopback stub as the model asks for k get_status calls in one round, then
// answers; the read tools reach the real daemon (temporary root, read-only token). Per iteration, in the same run: the turn, k bare Daemon::get calls of the same route,
// and the two model exchanges alone (same request and reply bodies). Counters (ms, us):
//   turn_ms, routes_ms, exchanges_ms, overhead_per_call_us = (turn - routes - exchanges) / k
// (goal: at most 500 us per tool call).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>

#include "common/http_client.hpp"
#include "common/http_fetch.hpp"
#include "lib/ask.hpp"
#include "support/api_daemon.hpp"
#include "support/stub_server.hpp"

using namespace hv;
using clk = std::chrono::steady_clock;

namespace {

std::string calls_reply(int k) {
    json::Value calls = json::Value::array();
    for (int i = 0; i < k; ++i)
        calls.push_back(json::Value{{"id", "c" + std::to_string(i)},
                                    {"type", "function"},
                                    {"function", json::Value{{"name", "get_status"}, {"arguments", "{}"}}}});
    json::Value msg{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(calls)}};
    return json::dump(json::Value{{"choices", json::Value::array({json::Value{{"message", msg}}})}});
}

const std::string kAnswer = R"({"choices":[{"message":{"role":"assistant","content":"All good."}}]})";

template <class T>
T run_on(boost::asio::io_context& io, async::Task<T> task) {
    auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    return f.get();
}

void Turn(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    test::ApiDaemon daemon;
    if (!daemon.start()) return state.SkipWithError("the daemon did not start");
    test::StubServer model;
    const std::string first = calls_reply(k);
    model.handle([&](const test::StubRequest& r) {
        // The first request holds the system and user messages only.
        const bool answered = r.body.find("\"role\":\"tool\"") != std::string::npos;
        return test::StubReply{200, {{"Content-Type", "application/json"}}, answered ? kAnswer : first};
    });

    engineer::EngineerConfig cfg;
    cfg.llama_url = model.url("/v1");
    cfg.model = "qwen2.5-3b-instruct";
    cfg.llama_key = "sk-none";
    cfg.security_url = "http://127.0.0.1:1/v1";
    cfg.security_model = "zysec-7b";
    cfg.daemon = std::make_shared<const engineer::Daemon>("http://127.0.0.1:" + std::to_string(daemon.port()),
                                                          daemon.read_only_token(), engineer::Daemon::Options{});

    // The log lines of each turn go nowhere while the benchmark runs.
    const int saved = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);

    boost::asio::io_context io;
    auto client = http::Client::create();
    // The two exchanges as the turn makes them: capture one turn's request bodies first.
    (void)engineer::ask(cfg, "How is my machine doing?");
    const auto seen = model.requests();
    const std::string body1 = seen.at(0).body, body2 = seen.at(1).body;

    double turn_s = 0, routes_s = 0, exchanges_s = 0;
    for (auto _ : state) {
        auto t0 = clk::now();
        auto r = engineer::ask(cfg, "How is my machine doing?");
        auto t1 = clk::now();
        if (!r) state.SkipWithError(r.error().c_str());
        for (int i = 0; i < k; ++i) benchmark::DoNotOptimize(run_on(io, cfg.daemon->get("/api/v1/status")));
        auto t2 = clk::now();
        for (const std::string* body : {&body1, &body2}) {
            http::Request q;
            q.url = model.url("/v1/chat/completions");
            q.headers = {{"Authorization", "Bearer sk-none"}, {"Content-Type", "application/json"}};
            q.body = *body;
            q.max_body = std::size_t{16} << 20;
            benchmark::DoNotOptimize(run_on(io, http::fetch(*client, std::move(q))));
        }
        auto t3 = clk::now();
        turn_s += std::chrono::duration<double>(t1 - t0).count();
        routes_s += std::chrono::duration<double>(t2 - t1).count();
        exchanges_s += std::chrono::duration<double>(t3 - t2).count();
    }
    ::dup2(saved, 2);
    ::close(saved);
    const double n = static_cast<double>(state.iterations());
    state.counters["turn_ms"] = turn_s / n * 1e3;
    state.counters["routes_ms"] = routes_s / n * 1e3;
    state.counters["exchanges_ms"] = exchanges_s / n * 1e3;
    state.counters["overhead_per_call_us"] = (turn_s - routes_s - exchanges_s) / n / k * 1e6;
}
BENCHMARK(Turn)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
