// The file-backed policy routes over keep-alive HTTP from one client, each request a whole-file
// replace (temporary file, fsync, rename, directory fsync):
//   POST /api/v1/policy/quick-action with 1,000 stored rules (plus its audit entry);
//   POST /api/v1/file-access-rules with 200 rules, the command channel drained (plus its audit entry);
//   POST /api/v1/enforcement on a full daemon.toml (no audit entry).
// In the same run the floor of each: AuditLog::append plus replace_file writing the same bytes
// (the enforcement floor has no append). p50/p99 in milliseconds.
// Goal: route p50 <= 1.3 x floor p50 + 0.5 ms. Each group is one run of the report: its time is
// the p50, its other figures are counters.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/auth.hpp"
#include "api/routes/file_policy.hpp"
#include "api/routes/file_replace.hpp"
#include "api/routes/quick_rules.hpp"
#include "api/server.hpp"
#include "api/state.hpp"
#include "audit/audit.hpp"
#include "common/async.hpp"
#include "config/config.hpp"
#include "ebpf_loader/command.hpp"
#include "main/kernel_command_sender.hpp"
#include "policy/acl.hpp"
#include "report.hpp"
#include "support/http_client.hpp"
#include "support/temp.hpp"

using namespace hv;

namespace {

constexpr int kRequests = 400;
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

// `n` rounds of an optional append and a replace of `path` with `bytes`.
std::vector<double> floor_of(audit::AuditLog* log, const std::filesystem::path& path, const std::string& bytes,
                             mode_t mode, int n) {
    std::vector<double> ms;
    api::routes::ReplaceOptions opt;
    opt.new_mode = mode;
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        if (log) {
            audit::Json payload = audit::Json::object();
            payload["action"] = "update_file_access_rules";
            payload["rule_count"] = 200;
            if (!log->append(audit::AuditEntryType::PolicyChange, std::move(payload))) std::exit(1);
        }
        if (!api::routes::replace_file(path, bytes, opt)) std::exit(1);
        ms.push_back(since_ms(t0));
    }
    return ms;
}

std::vector<double> over_http(std::uint16_t port, const std::string& token, const char* target,
                              const std::vector<std::string>& bodies, int n) {
    std::vector<double> ms;
    test::HttpClient client(port);
    const test::Headers h = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        auto r = client.request("POST", target, h, bodies[static_cast<std::size_t>(i) % bodies.size()]);
        ms.push_back(since_ms(t0));
        if (!r || r->status != 200) {
            std::fprintf(stderr, "%s failed: %s\n", target, r ? r->body.c_str() : r.error().to_string().c_str());
            std::exit(1);
        }
    }
    return ms;
}

// A route's figures beside its floor's, also printed (to standard error).
bench::Figures report(const char* what, const Percentiles& route, const Percentiles& floor) {
    const double goal = 1.3 * floor.p50 + 0.5;
    std::fprintf(stderr, "%-34s p50 %.3f ms  p99 %.3f ms\n", what, route.p50, route.p99);
    std::fprintf(stderr, "%-34s p50 %.3f ms  p99 %.3f ms\n", "  floor (append + replace)", floor.p50, floor.p99);
    std::fprintf(stderr, "  goal p50 <= %.3f ms: %s\n", goal, route.p50 <= goal ? "met" : "missed");
    return {route.p50,
            {{"p99_ms", route.p99}, {"floor_p50_ms", floor.p50}, {"floor_p99_ms", floor.p99}, {"goal_p50_ms", goal},
             {"goal_met", route.p50 <= goal ? 1.0 : 0.0}}};
}

// A function's figures alone, also printed (to standard error).
bench::Figures alone(const char* what, const Percentiles& p) {
    std::fprintf(stderr, "%-34s p50 %.3f ms  p99 %.3f ms\n", what, p.p50, p.p99);
    return {p.p50, {{"p99_ms", p.p99}}};
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("SPDLOG_LEVEL", "warn", 1);  // one INFO line per request otherwise
    test::TempDir dir("hv-file-policy-bench");
    for (const char* sub : {"root", "home", "tmp", "cfg", "floor"}) std::filesystem::create_directories(dir.path() / sub);
    ::setenv("HALVORIN_TEST_ROOT", (dir.path() / "root").c_str(), 1);
    ::setenv("HOME", (dir.path() / "home").c_str(), 1);
    ::setenv("TMPDIR", (dir.path() / "tmp").c_str(), 1);
    const auto config_path = dir.path() / "cfg/daemon.toml";
    ::setenv("HALVORIN_CONFIG", config_path.c_str(), 1);

    // A full configuration: every section, the optional texts set.
    config::DaemonConfig cfg;
    cfg.console.url = "https://console.example";
    cfg.console.registration_token = "reg-token";
    cfg.siem.splunk_url = "https://splunk.example:8088";
    cfg.siem.splunk_token = "splunk-token";
    cfg.crash_report.endpoint = "https://crash.example/upload";
    auto cfg_text = cfg.to_toml();
    if (!cfg_text) return 1;
    test::write_file(config_path, *cfg_text);

    // 1,000 stored quick rules; the posted ones replace stored ones, so the list keeps its size.
    std::vector<identity::QuickRule> stored;
    for (int i = 0; i < 1000; ++i)
        stored.push_back({"block", "host" + std::to_string(i) + ".example", "path", "bench", "2026-01-02T03:04:05+00:00"});
    if (!api::routes::save_quick_rules(stored)) return 1;
    auto quick_text = api::routes::quick_rules_toml(stored);

    std::vector<identity::FileAccessRule> rules;
    std::string rules_body = R"({"rules":[)";
    for (int i = 0; i < 200; ++i) {
        identity::FileAccessRule r{"r" + std::to_string(i), "/srv/data/f" + std::to_string(i), "block", "custom",
                                   std::nullopt};
        if (i) rules_body += ',';
        rules_body += json::to_string(r);
        rules.push_back(std::move(r));
    }
    rules_body += "]}";
    auto rules_text = api::routes::file_access_rules_text(rules);
    if (!quick_text || !rules_text) return 1;

    auto state = std::make_shared<api::ApiState>();
    auto served_log = audit::AuditLog::open(dir.path() / "audit");
    if (!served_log) return 1;
    state->audit = *served_log;
    state->acl = std::make_shared<policy::AclEngine>(true);

    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    // The kernel side: the command channel of the loader's capacity, drained as the poll task does.
    auto slot = std::make_shared<ebpf_loader::EbpfCommandSlot>();
    auto queue = async::make_queue<ebpf_loader::EbpfCommand>(io.get_executor(), ebpf_loader::kCommandChannelCapacity);
    slot->fill(std::move(queue.first));
    ebpf_loader::CommandReceiver rx = std::move(queue.second);
    state->kernel_rules = daemon::make_kernel_rule_sender(slot);
    std::atomic<bool> stop{false};
    std::thread drainer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            bool any = false;
            while (rx.try_receive()) any = true;
            if (!any) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });

    auto ep = api::serve(io, state, "127.0.0.1:0");
    if (!ep) {
        std::fprintf(stderr, "serve: %s\n", ep.error().to_string().c_str());
        return 1;
    }
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) workers.emplace_back([&io] { io.run(); });
    const std::string token = test::read_file(api::raw_token_client_paths_named("api-token").front());

    std::vector<std::string> quick_bodies;
    for (int i = 0; i < 50; ++i)
        quick_bodies.push_back(R"({"action":"block","target":"host)" + std::to_string(i * 7) +
                               R"(.example","scope":"path","reason":"bench"})");
    const std::vector<std::string> enforcement_bodies = {R"({"categories":{"prompt_injection":"block"}})",
                                                         R"({"default_action":"alert"})"};

    auto alone_log = audit::AuditLog::open(dir.path() / "audit-alone");
    if (!alone_log) return 1;
    // Warm both logs and the file system first.
    (void)floor_of(alone_log->get(), dir.path() / "floor/warm", *rules_text, 0644, 200);
    (void)over_http(ep->port(), token, "/api/v1/file-access-rules", {rules_body}, 100);

    // Each route's requests alternate with its floor's rounds, so that both see the same load of
    // the machine.
    test::HttpClient client(ep->port());
    auto interleaved = [&](const char* target, const std::vector<std::string>& bodies, audit::AuditLog* log,
                           const std::filesystem::path& floor_path, const std::string& bytes, mode_t mode,
                           Percentiles& route, Percentiles& floor) {
        std::vector<double> route_ms, floor_ms;
        const test::Headers h = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
        for (int i = 0; i < kRequests; ++i) {
            auto f = floor_of(log, floor_path, bytes, mode, 1);
            floor_ms.push_back(f[0]);
            const auto t0 = Clock::now();
            auto r = client.request("POST", target, h, bodies[static_cast<std::size_t>(i) % bodies.size()]);
            route_ms.push_back(since_ms(t0));
            if (!r || r->status != 200) {
                std::fprintf(stderr, "%s failed: %s\n", target, r ? r->body.c_str() : r.error().to_string().c_str());
                std::exit(1);
            }
        }
        route = percentiles(route_ms);
        floor = percentiles(floor_ms);
    };
    bench::register_figures("BM_QuickAction_1000Rules", [&] {
        Percentiles route, floor;
        interleaved("/api/v1/policy/quick-action", quick_bodies, alone_log->get(), dir.path() / "floor/quick-rules.toml",
                    *quick_text, 0644, route, floor);
        return report("POST quick-action, 1,000 rules", route, floor);
    });
    bench::register_figures("BM_LoadQuickRules", [&] {
        std::vector<double> load_ms;
        for (int i = 0; i < 100; ++i) {
            const auto t0 = Clock::now();
            if (api::routes::load_quick_rules().size() != stored.size()) std::exit(1);
            load_ms.push_back(since_ms(t0));
        }
        return alone("  load_quick_rules alone", percentiles(load_ms));
    });
    // quick_rules_toml and update_quick_rules in turn; the figures of both.
    bench::register_figures("BM_QuickRulesTomlAndUpdate", [&] {
        std::vector<double> toml_ms, update_ms;
        for (int i = 0; i < 100; ++i) {
            auto t0 = Clock::now();
            if (!api::routes::quick_rules_toml(stored)) std::exit(1);
            toml_ms.push_back(since_ms(t0));
            t0 = Clock::now();
            if (!api::routes::update_quick_rules([&](std::vector<identity::QuickRule>& r) { r[0].reason = "x"; }))
                std::exit(1);
            update_ms.push_back(since_ms(t0));
        }
        bench::Figures f = alone("  quick_rules_toml alone", percentiles(toml_ms));
        const bench::Figures update = alone("  update_quick_rules alone", percentiles(update_ms));
        f.counters.emplace_back("update_p50_ms", update.time_ms);
        f.counters.emplace_back("update_p99_ms", update.counters[0].second);
        return f;
    });
    bench::register_figures("BM_UpdateQuickRules_FileRead", [&] {
        std::vector<double> miss_ms;
        const auto quick_path = dir.path() / "root/etc/halvorin/quick-rules.toml";
        for (int i = 0; i < 100; ++i) {
            ::utimensat(AT_FDCWD, quick_path.c_str(), nullptr, 0);  // another writer's touch: read again
            auto t0 = Clock::now();
            if (!api::routes::update_quick_rules([&](std::vector<identity::QuickRule>& r) { r[0].reason = "y"; }))
                std::exit(1);
            miss_ms.push_back(since_ms(t0));
        }
        return alone("  update_quick_rules, file read", percentiles(miss_ms));
    });
    bench::register_figures("BM_FileAccessRules_200Rules", [&] {
        Percentiles route, floor;
        interleaved("/api/v1/file-access-rules", {rules_body}, alone_log->get(),
                    dir.path() / "floor/file-access-rules.json", *rules_text, 0644, route, floor);
        return report("POST file-access-rules, 200 rules", route, floor);
    });
    bench::register_figures("BM_Enforcement_FullConfig", [&] {
        Percentiles route, floor;
        interleaved("/api/v1/enforcement", enforcement_bodies, nullptr, dir.path() / "floor/daemon.toml", *cfg_text,
                    0600, route, floor);
        return report("POST enforcement, full daemon.toml", route, floor);
    });
    const int rc = bench::run(argc, argv);

    guard.reset();
    io.stop();
    for (auto& t : workers) t.join();
    stop = true;
    drainer.join();
    return rc;
}
