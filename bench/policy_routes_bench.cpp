// POST /api/v1/policy "block_domain" against one skill policy, over keep-alive HTTP with the real
// audit log (synchronous=FULL, one commit per entry), 5,000 requests from 1 and from 4 clients;
// in the same run AuditLog::append alone on a log of its own (the floor of every accepted POST)
// and GET /api/v1/policy. p50/p99 in milliseconds.
// Goal: POST p50 <= append p50 + 0.25 ms and POST p99 <= 2 x append p99.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "api/auth.hpp"
#include "api/server.hpp"
#include "api/state.hpp"
#include "audit/audit.hpp"
#include "policy/acl.hpp"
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

Percentiles append_alone(const std::filesystem::path& dir) {
    auto log = audit::AuditLog::open(dir);
    if (!log) {
        std::fprintf(stderr, "audit log: %s\n", log.error().to_string().c_str());
        std::exit(1);
    }
    std::vector<double> ms;
    ms.reserve(kRequests);
    for (int i = 0; i < kRequests; ++i) {
        audit::Json payload = audit::Json::object();
        payload["action"] = "block_domain";
        payload["value"] = "evil.example";
        const auto t0 = Clock::now();
        if (!(*log)->append(audit::AuditEntryType::PolicyChange, std::move(payload))) std::exit(1);
        ms.push_back(since_ms(t0));
    }
    return percentiles(std::move(ms));
}

// `clients` threads, each on its own kept connection, share kRequests requests.
Percentiles over_http(std::uint16_t port, const std::string& token, int clients, const char* method, const char* body) {
    std::vector<std::vector<double>> per(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            test::HttpClient client(port);
            const test::Headers h = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
            for (int i = c; i < kRequests; i += clients) {
                const auto t0 = Clock::now();
                auto r = client.request(method, "/api/v1/policy", h, body);
                per[c].push_back(since_ms(t0));
                if (!r || r->status != 200) {
                    std::fprintf(stderr, "%s failed: %s\n", method, r ? r->body.c_str() : r.error().to_string().c_str());
                    std::exit(1);
                }
            }
        });
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
    return percentiles(std::move(all));
}

}  // namespace

int main() {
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
    const Percentiles append = append_alone(dir.path() / "audit-alone");
    const Percentiles post1 = over_http(ep->port(), token, 1, "POST", post_body);
    const Percentiles post4 = over_http(ep->port(), token, 4, "POST", post_body);
    const Percentiles get1 = over_http(ep->port(), token, 1, "GET", "");

    std::printf("AuditLog::append alone        p50 %.3f ms  p99 %.3f ms\n", append.p50, append.p99);
    std::printf("POST block_domain, 1 client   p50 %.3f ms  p99 %.3f ms\n", post1.p50, post1.p99);
    std::printf("POST block_domain, 4 clients  p50 %.3f ms  p99 %.3f ms\n", post4.p50, post4.p99);
    std::printf("GET /api/v1/policy, 1 client  p50 %.3f ms  p99 %.3f ms\n", get1.p50, get1.p99);
    std::printf("goal (1 client): p50 <= %.3f ms: %s; p99 <= %.3f ms: %s\n", append.p50 + 0.25,
                post1.p50 <= append.p50 + 0.25 ? "met" : "missed", 2 * append.p99,
                post1.p99 <= 2 * append.p99 ? "met" : "missed");
    std::printf("goal (4 clients): p50 <= %.3f ms: %s; p99 <= %.3f ms: %s\n", append.p50 + 0.25,
                post4.p50 <= append.p50 + 0.25 ? "met" : "missed", 2 * append.p99,
                post4.p99 <= 2 * append.p99 ? "met" : "missed");

    guard.reset();
    io.stop();
    for (auto& t : workers) t.join();
    return 0;
}
