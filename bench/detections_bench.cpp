// The per-event detections of the kernel-event loop on real engines (temporary session store and
// audit log, the observer with a coding-agent policy, the DLP tracker on), one event at a time on
// one thread:
//   - NoMatch: file opens, connects and executions that no detection hits (observer check,
//     sensitive-path, privilege, tamper and exfiltration tests, denied-access handling);
//   - SensitivePathHit: a file open of a key file (session flagged, one audit entry each);
//   - PrivilegeHit: an execution of sudo (record, audit entry, threat);
//   - CorrelationFullWindow: CorrelationEngine::evaluate on a session whose window is full;
//   - BareFind: the baseline, one std::string_view::find per table entry over the same events.
// Goal: NoMatch at 2,000,000 events/s or more.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "analyzer/correlation.hpp"
#include "analyzer/observer.hpp"
#include "audit/audit.hpp"
#include "common/log.hpp"
#include "main/fixed_lists.hpp"
#include "pipeline/detections.hpp"
#include "secrets/dlp.hpp"
#include "session/store.hpp"

using namespace hv;

namespace {

constexpr uint32_t kPid = 3'100'000;  // above any real pid
constexpr std::string_view kSession = "auto-claude-3100000";

SecurityEvent bench_event(EventKind kind, std::string process, std::string target, uint64_t n) {
    SecurityEvent e;
    e.id = std::to_string(kPid) + "-" + std::to_string(n);
    e.kind = kind;
    e.pid = kPid;
    e.process = std::move(process);
    e.target = std::move(target);
    e.allowed = true;
    e.timestamp = time::now();
    return e;
}

// Events that no detection hits: 70% file opens, 20% connects, 10% executions.
std::vector<SecurityEvent> quiet_events() {
    std::vector<SecurityEvent> out;
    for (uint64_t i = 0; i < 1000; ++i) {
        const size_t bucket = i % 10;
        if (bucket < 7)
            out.push_back(bench_event(EventKind::FileOpen, "claude",
                                      "/home/dev/project/src/module_" + std::to_string(i) + ".rs", i));
        else if (bucket < 9)
            out.push_back(bench_event(EventKind::NetworkConnect, "claude", "140.82.112." + std::to_string(i % 250) + ":443", i));
        else
            out.push_back(bench_event(EventKind::ProcessExec, "claude", "/usr/bin/git", i));
    }
    return out;
}

struct Engines {
    boost::asio::io_context io;
    pipeline::KernelEventLoopInputs in;
    std::unique_ptr<pipeline::Detections> detections;

    Engines() {
        log::set_filter("off");
        auto sessions = session::SessionStore::open_temp();
        auto audit = audit::AuditLog::open_temp();
        if (!sessions || !audit) std::abort();
        in.sessions = *sessions;
        in.audit = *audit;
        in.observer = std::make_shared<analyzer::ObserverEngine>();
        in.correlation = std::make_shared<analyzer::CorrelationEngine>();
        in.dlp = std::make_shared<secrets::DlpEngine>();
        in.dlp_enabled = true;
        const auto lists = daemon::build_fixed_lists();
        in.sensitive_paths = lists.sensitive_paths;
        in.priv_esc_commands = lists.priv_esc_commands;
        in.shell_escape_patterns = lists.shell_escape_patterns;
        auto s = session::Session::make(std::string(kSession), session::AgentType(session::AgentType::Kind::Claude),
                                        "claude", {}, std::nullopt);
        s.state = session::SessionState::Active;
        s.pids = {kPid};
        (void)in.sessions->create(std::move(s));
        (void)in.sessions->register_pid(kSession, kPid);
        // Coding profile: file reads and forks allowed; connects and executions only warn.
        in.observer->assign_policy(std::string(kSession), "claude", {});
        detections = std::make_unique<pipeline::Detections>(in);
    }
};

Engines& engines() {
    static Engines e;
    return e;
}

void run_events(benchmark::State& state, std::vector<SecurityEvent> events) {
    Engines& en = engines();
    const std::optional<std::string> session{std::string(kSession)};
    const async::Executor ex = en.io.get_executor();
    size_t i = 0;
    for (auto _ : state) {
        // No copy: what a hit changes on the event (its reason) does not change the next pass.
        SecurityEvent& e = events[i++ % events.size()];
        benchmark::DoNotOptimize(en.detections->run(e, session, false, ex));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_NoMatch(benchmark::State& state) {
    // Without observer rules that warn, so that the path is the detections' own.
    Engines& en = engines();
    en.in.observer->update_rule(kSession, {analyzer::ActivityClass::NetworkConnect, analyzer::BaselineAction::allow(), "x"});
    en.in.observer->update_rule(kSession, {analyzer::ActivityClass::ProcessExec, analyzer::BaselineAction::allow(), "x"});
    run_events(state, quiet_events());
}
BENCHMARK(BM_NoMatch);

void BM_BareFind(benchmark::State& state) {
    const auto events = quiet_events();
    const auto lists = daemon::build_fixed_lists();
    std::vector<std::string> needles(lists.sensitive_paths->begin(), lists.sensitive_paths->end());
    for (const auto& [p, k] : *lists.priv_esc_commands) needles.push_back(p);
    needles.insert(needles.end(), lists.shell_escape_patterns->begin(), lists.shell_escape_patterns->end());
    for (auto m : pipeline::detect::kShellConfigMarkers) needles.emplace_back(m);
    size_t i = 0;
    for (auto _ : state) {
        const SecurityEvent& e = events[i++ % events.size()];
        const std::string_view target = e.target;
        size_t hits = 0;
        for (const auto& n : needles) hits += target.find(n) != std::string_view::npos;
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BareFind);

void BM_SensitivePathHit(benchmark::State& state) {
    std::vector<SecurityEvent> events;
    for (uint64_t i = 0; i < 64; ++i)
        events.push_back(bench_event(EventKind::FileOpen, "claude", "/home/dev/.ssh/id_rsa", i));
    run_events(state, std::move(events));
}
BENCHMARK(BM_SensitivePathHit);

void BM_PrivilegeHit(benchmark::State& state) {
    std::vector<SecurityEvent> events;
    for (uint64_t i = 0; i < 64; ++i) events.push_back(bench_event(EventKind::ProcessExec, "bash", "/usr/bin/sudo", i));
    run_events(state, std::move(events));
}
BENCHMARK(BM_PrivilegeHit);

void BM_CorrelationFullWindow(benchmark::State& state) {
    analyzer::CorrelationEngine engine;
    const auto events = quiet_events();
    // Plain reads only: no pattern ever completes, every pattern is tried on every event.
    std::vector<SecurityEvent> reads;
    for (const auto& e : events)
        if (e.kind == EventKind::FileOpen) reads.push_back(e);
    for (size_t i = 0; i < analyzer::correlation::kWindowCapacity; ++i) (void)engine.evaluate(kSession, reads[i % reads.size()]);
    size_t i = 0;
    for (auto _ : state) {
        SecurityEvent e = reads[i++ % reads.size()];
        e.timestamp = time::now();
        benchmark::DoNotOptimize(engine.evaluate(kSession, e));
    }
    state.counters["window"] = static_cast<double>(engine.window_size(kSession));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CorrelationFullWindow);

}  // namespace
