// POST /api/v1/policy "block_domain" against one skill policy, over keep-alive HTTP with the real
// audit log (synchronous=FULL, one commit per entry), 5,000 requests from 1 and from 4 clients;
// in the same run AuditLog::append alone on a log of its own (the floor of every accepted POST)
// and GET /api/v1/policy. p50/p99 in milliseconds.
// Goal: POST p50 <= append p50 + 0.25 ms and POST p99 <= 2 x append p99. Each group is one run of
// the report: its time is the p50, its other figures are counters.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/auth.hpp"
#include "api/server.hpp"
#include "api/state.hpp"
#include "audit/audit.hpp"
#include "policy/acl.hpp"
#include "report.hpp"
#include "support/http_client.hpp"
#include "support/temp.hpp"

using namespace hv;

namespace {

constexpr int kRequests = 5000;
using Clock = std::chrono::steady_clock;

struct Percentiles {
    double p50 = 0, p99 = 0;
};

Percentiles percentiles(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return {};
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

double since_ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// `n` appends on their own log, one at a time; the latencies are added to `ms`.
void append_alone(audit::AuditLog& log, int n, std::vector<double>& ms) {
    for (int i = 0; i < n; ++i) {
        audit::Json payload = audit::Json::object();
        payload["action"] = "block_domain";
        payload["value"] = "evil.example";
        const auto t0 = Clock::now();
        if (!log.append(audit::AuditEntryType::PolicyChange, std::move(payload))) std::exit(1);
        ms.push_back(since_ms(t0));
    }
}

// `clients` threads, each on its own kept connection, share `n` requests; the latencies are
// added to `out`.
void over_http(std::uint16_t port, const std::string& token, int clients, const char* method, const char* body,
               std::vector<double>& out, int n = kRequests, unsigned expect = 200) {
    std::vector<std::vector<double>> per(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            test::HttpClient client(port);
            const test::Headers h = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
            for (int i = c; i < n; i += clients) {
                const auto t0 = Clock::now();
                auto r = client.request(method, "/api/v1/policy", h, body);
                per[c].push_back(since_ms(t0));
                if (!r || r->status != expect) {
                    std::fprintf(stderr, "%s failed: %s\n", method, r ? r->body.c_str() : r.error().to_string().c_str());
                    std::exit(1);
                }
            }
        });
    for (auto& t : threads) t.join();
    for (auto& v : per) out.insert(out.end(), v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv) {
    test::TempDir dir("hv-policy-routes-bench");
    for (const char* sub : {"root", "home", "tmp"}) std::filesystem::create_directories(dir.path() / sub);
    ::setenv("HALVORIN_TEST_ROOT", (dir.path() / "root").c_str(), 1);
    ::setenv("HOME", (dir.path() / "home").c_str(), 1);
    ::setenv("TMPDIR", (dir.path() / "tmp").c_str(), 1);

    auto state = std::make_shared<api::ApiState>();
    auto served_log = audit::AuditLog::open(dir.path() / "audit");
    if (!served_log) return 1;
    state->audit = *served_log;
    state->acl = std::make_shared<policy::AclEngine>(true);
    policy::SkillPolicy p;
    p.skill = "bench-skill";
    p.author = "bench";
    state->acl->insert_policy("bench-skill", std::move(p));

    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    auto ep = api::serve(io, state, "127.0.0.1:0");
    if (!ep) {
        std::fprintf(stderr, "serve: %s\n", ep.error().to_string().c_str());
        return 1;
    }
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) workers.emplace_back([&io] { io.run(); });
    const std::string token = test::read_file(api::raw_token_client_paths_named("api-token").front());

    const char* post_body = R"({"action":"block_domain","value":"evil.example"})";
    auto alone_log = audit::AuditLog::open(dir.path() / "audit-alone");
    if (!alone_log) return 1;
    // The floor first, then each exchange; every group is one run of the report.
    Percentiles append;
    bench::register_figures("BM_AuditAppendAlone", [&] {
        std::vector<double> append_ms, warm_ms;
        // A fresh log's first thousands of commits also grow its files; both logs are measured warm.
        append_alone(**alone_log, kRequests, warm_ms);
        append_alone(**served_log, kRequests, warm_ms);
        append_alone(**alone_log, kRequests, append_ms);
        append = percentiles(append_ms);
        std::fprintf(stderr, "AuditLog::append alone        p50 %.3f ms  p99 %.3f ms\n", append.p50, append.p99);
        return bench::Figures{append.p50, {{"p99_ms", append.p99}}};
    });
    // The same appends handed one at a time to a pool of two threads, as the route's blocking
    // pool runs them: the file system's journal treats syncs from changing threads differently.
    bench::register_figures("BM_AuditAppendOnTwoThreads", [&] {
        std::vector<double> pooled_ms;
        boost::asio::thread_pool pool(2);
        for (int i = 0; i < kRequests; ++i) {
            std::promise<double> done;
            boost::asio::post(pool, [&] {
                std::vector<double> one;
                append_alone(**alone_log, 1, one);
                done.set_value(one[0]);
            });
            pooled_ms.push_back(done.get_future().get());
        }
        const Percentiles pooled = percentiles(pooled_ms);
        std::fprintf(stderr, "AuditLog::append on 2 threads p50 %.3f ms  p99 %.3f ms\n", pooled.p50, pooled.p99);
        return bench::Figures{pooled.p50, {{"p99_ms", pooled.p99}}};
    });
    // POST block_domain from `clients` clients, beside the goals (from the floor's figures when
    // it ran).
    auto post = [&](int clients) {
        std::vector<double> ms;
        over_http(ep->port(), token, clients, "POST", post_body, ms);
        const Percentiles p = percentiles(ms);
        std::fprintf(stderr, "POST block_domain, %d client%s  p50 %.3f ms  p99 %.3f ms\n", clients,
                     clients == 1 ? " " : "s", p.p50, p.p99);
        bench::Figures f{p.p50, {{"p99_ms", p.p99}}};
        if (append.p50 > 0) {
            std::fprintf(stderr, "goal (%d client%s): p50 <= %.3f ms: %s; p99 <= %.3f ms: %s\n", clients,
                         clients == 1 ? "" : "s", append.p50 + 0.25, p.p50 <= append.p50 + 0.25 ? "met" : "missed",
                         2 * append.p99, p.p99 <= 2 * append.p99 ? "met" : "missed");
            f.counters.emplace_back("goal_p50_ms", append.p50 + 0.25);
            f.counters.emplace_back("goal_p99_ms", 2 * append.p99);
            f.counters.emplace_back("goal_met", p.p50 <= append.p50 + 0.25 && p.p99 <= 2 * append.p99 ? 1.0 : 0.0);
        }
        return f;
    };
    bench::register_figures("BM_PostBlockDomain_1Client", [&] { return post(1); });
    bench::register_figures("BM_PostBlockDomain_4Clients", [&] { return post(4); });
    bench::register_figures("BM_GetPolicy_1Client", [&] {
        std::vector<double> ms;
        over_http(ep->port(), token, 1, "GET", "", ms);
        const Percentiles p = percentiles(ms);
        std::fprintf(stderr, "GET /api/v1/policy, 1 client  p50 %.3f ms  p99 %.3f ms\n", p.p50, p.p99);
        return bench::Figures{p.p50, {{"p99_ms", p.p99}}};
    });
    // The same exchange without the engine change and the audit commit.
    bench::register_figures("BM_PostUnknownAction_1Client", [&] {
        std::vector<double> ms;
        over_http(ep->port(), token, 1, "POST", R"({"action":"bench_unknown","value":"x"})", ms, kRequests, 400);
        const Percentiles p = percentiles(ms);
        std::fprintf(stderr, "POST unknown action, 1 client p50 %.3f ms  p99 %.3f ms (no engine change, no audit)\n",
                     p.p50, p.p99);
        return bench::Figures{p.p50, {{"p99_ms", p.p99}}};
    });
    const int rc = bench::run(argc, argv);

    guard.reset();
    io.stop();
    for (auto& t : workers) t.join();
    return rc;
}
