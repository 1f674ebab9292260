// The in-memory policy write routes over keep-alive HTTP with the real audit log
// (synchronous=FULL, one commit per entry), 5,000 requests each from 1 and from 4 clients:
// POST /api/v1/network with both members (two appends), POST /api/v1/intent-policy (one append)
// and POST /api/v1/sessions/:id/policy among 1,000 session policies (one append). In the same run
// AuditLog::append alone on a log of its own, one and two in a row (the floor of each route),
// measured again just before each route from as many threads as the route has clients (appends
// from several clients queue behind one another on the log's one commit at a time).
// Goal: p50 <= floor p50 + 0.25 ms and p99 <= 2 x floor p99.
//
// GET /api/v1/policy/bundle with 1,000 skill policies beside writing the same map to JSON
// directly. Goal: bundle p50 <= 1.5 x direct p50 + 1 ms.
//
// Each group is one run of the report: its time is the p50, its other figures are counters.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "analyzer/observer.hpp"
#include "api/auth.hpp"
#include "api/server.hpp"
#include "api/state.hpp"
#include "audit/audit.hpp"
#include "common/json.hpp"
#include "policy/acl.hpp"
#include "policy/intent_policy.hpp"
#include "policy/network.hpp"
#include "report.hpp"
#include "support/http_client.hpp"
#include "support/temp.hpp"

using namespace hv;

namespace {

constexpr int kRequests = 5000;
constexpr int kPolicies = 1000;
constexpr int kFloorRounds = 2000;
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

// `n` rounds of `per_round` appends in a row on the log; the latency of each round.
std::vector<double> appends(audit::AuditLog& log, int n, int per_round) {
    std::vector<double> ms;
    ms.reserve(n);
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        for (int k = 0; k < per_round; ++k) {
            audit::Json payload = audit::Json::object();
            payload["action"] = "set_network_mode";
            payload["mode"] = "high";
            if (!log.append(audit::AuditEntryType::PolicyChange, std::move(payload))) std::exit(1);
        }
        ms.push_back(since_ms(t0));
    }
    return ms;
}

// The same rounds from `threads` threads at once (the floor of `threads` clients).
std::vector<double> appends_from(audit::AuditLog& log, int n, int per_round, int threads) {
    std::vector<std::vector<double>> per(threads);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] { per[t] = appends(log, n / threads, per_round); });
    for (auto& t : ts) t.join();
    std::vector<double> out;
    for (auto& v : per) out.insert(out.end(), v.begin(), v.end());
    return out;
}

// `clients` threads, each on its own kept connection, share `n` requests; each request's target
// and body come from `make(i)`.
template <class Make>
std::vector<double> over_http(std::uint16_t port, const std::string& token, int clients, const char* method, Make make,
                              int n = kRequests) {
    std::vector<std::vector<double>> per(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            test::HttpClient client(port);
            const test::Headers h = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
            for (int i = c; i < n; i += clients) {
                const auto [target, body] = make(i);
                const auto t0 = Clock::now();
                auto r = client.request(method, target, h, body);
                per[c].push_back(since_ms(t0));
                if (!r || r->status != 200) {
                    std::fprintf(stderr, "%s %s failed: %s\n", method, target.c_str(),
                                 r ? r->body.c_str() : r.error().to_string().c_str());
                    std::exit(1);
                }
            }
        });
    for (auto& t : threads) t.join();
    std::vector<double> out;
    for (auto& v : per) out.insert(out.end(), v.begin(), v.end());
    return out;
}

// A route's figures beside its floor's, also printed (to standard error).
bench::Figures report(const char* what, const Percentiles& p, const Percentiles& floor) {
    std::fprintf(stderr, "%-44s p50 %.3f ms  p99 %.3f ms  goal p50 <= %.3f: %s; p99 <= %.3f: %s\n", what, p.p50, p.p99,
                 floor.p50 + 0.25, p.p50 <= floor.p50 + 0.25 ? "met" : "missed", 2 * floor.p99,
                 p.p99 <= 2 * floor.p99 ? "met" : "missed");
    return {p.p50,
            {{"p99_ms", p.p99}, {"floor_p50_ms", floor.p50}, {"floor_p99_ms", floor.p99},
             {"goal_met", p.p50 <= floor.p50 + 0.25 && p.p99 <= 2 * floor.p99 ? 1.0 : 0.0}}};
}

std::string direct_bundle_map(const policy::AclEngine& acl) {
    return acl.read([](const policy::AclEngine::Policies& policies, bool) {
        std::string out;
        json::Writer w(out);
        w.begin_object();
        for (const auto& [name, p] : policies) {
            w.key(name);
            json::write(w, p);
        }
        w.end_object();
        return out;
    });
}

}  // namespace

int main(int argc, char** argv) {
    test::TempDir dir("hv-policy-write-routes-bench");
    for (const char* sub : {"root", "home", "tmp"}) std::filesystem::create_directories(dir.path() / sub);
    ::setenv("HALVORIN_TEST_ROOT", (dir.path() / "root").c_str(), 1);
    ::setenv("HOME", (dir.path() / "home").c_str(), 1);
    ::setenv("TMPDIR", (dir.path() / "tmp").c_str(), 1);

    auto state = std::make_shared<api::ApiState>();
    auto served_log = audit::AuditLog::open(dir.path() / "audit");
    if (!served_log) return 1;
    state->audit = *served_log;
    state->network_policy = std::make_shared<policy::NetworkPolicy>();
    state->intent_policy = std::make_shared<policy::IntentAwarePolicy>();
    state->observer = std::make_shared<analyzer::ObserverEngine>();
    state->acl = std::make_shared<policy::AclEngine>(true);
    std::vector<std::string> session_ids;
    for (int i = 0; i < kPolicies; ++i) {
        session_ids.push_back("bench-session-" + std::to_string(i));
        state->observer->assign_policy(session_ids.back(), i % 2 ? "claude" : "custom", {"/work/project"});
        policy::SkillPolicy p;
        p.skill = "skill-" + std::to_string(i);
        p.author = "bench";
        p.files.write.append("~/project/**");
        p.files.deny.append("~/.ssh/*");
        p.network.allow.append("api.example.com");
        p.network.deny.append("evil-" + std::to_string(i) + ".example");
        p.process.spawn.append("git");
        p.process.deny.append("nc");
        std::string name = p.skill;
        state->acl->insert_policy(std::move(name), std::move(p));
    }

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
    const std::uint16_t port = ep->port();

    auto alone_log = audit::AuditLog::open(dir.path() / "audit-alone");
    if (!alone_log) return 1;
    // A fresh log's first thousands of commits also grow its files; both logs are measured warm.
    appends(**alone_log, kRequests, 1);
    appends(**served_log, kRequests, 1);
    bench::register_figures("BM_AuditAppendAlone", [&] {
        const Percentiles one = percentiles(appends(**alone_log, kFloorRounds, 1));
        const Percentiles two = percentiles(appends(**alone_log, kFloorRounds, 2));
        std::fprintf(stderr, "AuditLog::append alone, one                  p50 %.3f ms  p99 %.3f ms\n", one.p50, one.p99);
        std::fprintf(stderr, "AuditLog::append alone, two in a row         p50 %.3f ms  p99 %.3f ms\n", two.p50, two.p99);
        return bench::Figures{one.p50, {{"p99_ms", one.p99}, {"two_p50_ms", two.p50}, {"two_p99_ms", two.p99}}};
    });

    auto network = [](int i) {
        return std::pair<std::string, std::string>(
            "/api/v1/network", i % 2 ? R"({"mode":"high","enforce":"observe"})" : R"({"mode":"low","enforce":"enforce"})");
    };
    auto intent = [](int i) {
        return std::pair<std::string, std::string>(
            "/api/v1/intent-policy", i % 2 ? R"({"category":"source_code","action":"BLOCK","description":"bench"})"
                                           : R"({"category":"source_code","action":"AUDIT","description":"bench"})");
    };
    auto session = [&session_ids](int i) {
        return std::pair<std::string, std::string>(
            "/api/v1/sessions/" + session_ids[(i * 7919) % kPolicies] + "/policy",
            i % 2 ? R"({"class":"file_write","action":"allow_scoped","patterns":["/work/**"],"description":"bench"})"
                  : R"({"class":"file_write","action":"warn","description":"bench"})");
    };
    // Each route beside its floor measured just before it, so that both see the same disk: the
    // appends it makes per request, alone on a log of their own, from as many threads as clients.
    struct Row {
        const char* what;
        int appends_per_request;
        int clients;
        std::function<std::pair<std::string, std::string>(int)> make;
    };
    const Row rows[] = {
        {"POST /api/v1/network (both), 1 client", 2, 1, network},
        {"POST /api/v1/network (both), 4 clients", 2, 4, network},
        {"POST /api/v1/intent-policy, 1 client", 1, 1, intent},
        {"POST /api/v1/intent-policy, 4 clients", 1, 4, intent},
        {"POST /api/v1/sessions/:id/policy, 1 client", 1, 1, session},
        {"POST /api/v1/sessions/:id/policy, 4 clients", 1, 4, session},
    };
    const char* const names[] = {"BM_PostNetwork_1Client",      "BM_PostNetwork_4Clients",
                                 "BM_PostIntentPolicy_1Client", "BM_PostIntentPolicy_4Clients",
                                 "BM_PostSessionPolicy_1Client", "BM_PostSessionPolicy_4Clients"};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        bench::register_figures(names[i], [&, &row = rows[i]] {
            const Percentiles floor =
                percentiles(appends_from(**alone_log, kFloorRounds, row.appends_per_request, row.clients));
            const Percentiles route = percentiles(over_http(port, token, row.clients, "POST", row.make));
            std::fprintf(stderr, "floor: %d append(s) per round from %d thread(s)       p50 %.3f ms  p99 %.3f ms\n",
                         row.appends_per_request, row.clients, floor.p50, floor.p99);
            return report(row.what, route, floor);
        });
    }

    // The exchange alone: a read of the same switches, with no append.
    bench::register_figures("BM_GetNetwork_1Client", [&] {
        auto network_read = [](int) { return std::pair<std::string, std::string>("/api/v1/network", ""); };
        const Percentiles exchange = percentiles(over_http(port, token, 1, "GET", network_read));
        std::fprintf(stderr, "GET /api/v1/network, 1 client (no append)    p50 %.3f ms  p99 %.3f ms\n", exchange.p50,
                     exchange.p99);
        return bench::Figures{exchange.p50, {{"p99_ms", exchange.p99}}};
    });

    // The bundle beside the same map written directly, 1,000 of each.
    bench::register_figures("BM_GetPolicyBundle_1Client", [&] {
        constexpr int kBundles = 1000;
        std::vector<double> direct_ms;
        size_t direct_bytes = 0;
        for (int i = 0; i < kBundles; ++i) {
            const auto t0 = Clock::now();
            direct_bytes = direct_bundle_map(*state->acl).size();
            direct_ms.push_back(since_ms(t0));
        }
        auto bundle = [](int) { return std::pair<std::string, std::string>("/api/v1/policy/bundle", ""); };
        const Percentiles bundle1 = percentiles(over_http(port, token, 1, "GET", bundle, kBundles));
        const Percentiles direct = percentiles(direct_ms);
        std::fprintf(stderr, "ACL map written directly (%zu bytes)       p50 %.3f ms  p99 %.3f ms\n", direct_bytes,
                     direct.p50, direct.p99);
        const double goal = 1.5 * direct.p50 + 1.0;
        std::fprintf(stderr, "GET /api/v1/policy/bundle, 1 client          p50 %.3f ms  p99 %.3f ms  goal p50 <= %.3f: %s\n",
                     bundle1.p50, bundle1.p99, goal, bundle1.p50 <= goal ? "met" : "missed");
        return bench::Figures{bundle1.p50,
                              {{"p99_ms", bundle1.p99}, {"direct_p50_ms", direct.p50}, {"direct_p99_ms", direct.p99},
                               {"goal_p50_ms", goal}, {"goal_met", bundle1.p50 <= goal ? 1.0 : 0.0}}};
    });
    const int rc = bench::run(argc, argv);

    guard.reset();
    io.stop();
    for (auto& t : workers) t.join();
    return rc;
}
