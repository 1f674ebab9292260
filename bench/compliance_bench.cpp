// Compliance documents on 100,000 audit entries, 1,000 sessions of mixed states with grants and
// escalations and 10,000 events of the last 24 hours: ms per summary, per SOC 2 report and per
// audit chain walk, measured in one run, then the summary over the chain walk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>
#include <memory>
#include <string>

#include "analyzer/intent_diff.hpp"
#include "analyzer/timeline.hpp"
#include "api/routes/compliance.hpp"
#include "api/state.hpp"
#include "audit/audit.hpp"
#include "policy/acl.hpp"
#include "policy/intent_policy.hpp"
#include "policy/network.hpp"
#include "session/store.hpp"
#include "store/store.hpp"
#include "report.hpp"
#include "support/temp.hpp"

using namespace hv;

namespace {

constexpr uint64_t kAuditEntries = 100000;
constexpr int kSessions = 1000;
constexpr int kEvents = 10000;

audit::Json sample_payload(int64_t i) {
    return audit::Json{{"kind", "file_open"},
                       {"pid", 4242},
                       {"process", "claude"},
                       {"target", "/home/user/project/src/main.rs"},
                       {"allowed", false},
                       {"reason", "Sensitive path access"},
                       {"n", i}};
}

struct Fixture {
    test::TempDir dir{"hv-compliance-bench"};
    api::ApiState state;
    std::optional<store::Db> plain_db;
    std::optional<store::Tree> plain_tree;

    Fixture() {
        // The audit chain, written in one batch the way append writes it entry by entry.
        std::vector<std::pair<std::string, std::string>> records;
        {
            std::string prev;
            auto t = time::now() - std::chrono::hours(48);
            for (uint64_t seq = 0; seq < kAuditEntries; ++seq) {
                audit::AuditEntry e;
                e.seq = seq;
                e.timestamp = t + std::chrono::microseconds(seq * 1237);
                e.entry_type = audit::AuditEntryType::SecurityEvent;
                e.payload = sample_payload(static_cast<int64_t>(seq));
                e.prev_hash = prev;
                e.hash = audit::compute_hash(seq, time::format_offset(e.timestamp), "security_event",
                                             audit::render_compact(e.payload), prev);
                prev = e.hash;
                records.emplace_back(store::be64(seq), e.to_json());
            }
        }
        for (const char* name : {"audit", "audit-plain"}) {
            auto db = store::Db::open(dir.path() / name);
            auto tree = db->default_tree();
            store::Batch batch;
            for (const auto& [k, v] : records) batch.insert(*tree, k, v);
            (void)db->apply(batch);
        }
        plain_db.emplace(*store::Db::open(dir.path() / "audit-plain"));
        plain_tree.emplace(*plain_db->default_tree());
        // 10,000 events of 50 processes spread over the last 24 hours, one in five denied.
        const auto now = time::now();
        {
            auto db = store::Db::open(dir.path() / "timeline");
            store::Batch batch;
            std::map<uint32_t, store::Tree> trees;
            for (int i = 0; i < kEvents; ++i) {
                const uint32_t pid = 1000 + static_cast<uint32_t>(i % 50);
                if (!trees.contains(pid)) trees.emplace(pid, *db->open_tree("pid:" + std::to_string(pid)));
                SecurityEvent e{.id = "ev-" + std::to_string(i), .kind = EventKind::FileOpen, .pid = pid,
                                .process = "claude", .target = "/home/user/project/src/file" + std::to_string(i) + ".rs",
                                .timestamp = now - std::chrono::seconds(1 + (static_cast<int64_t>(i) * 86000) / kEvents)};
                e.allowed = i % 5 != 0;
                batch.insert(trees.at(pid), analyzer::Timeline::time_key(e.timestamp), e.to_json());
            }
            (void)db->apply(batch);
        }
        auto log = audit::AuditLog::open(dir.path() / "audit");
        state.audit = *log;
        state.timeline = std::make_shared<analyzer::Timeline>(std::move(*analyzer::Timeline::open(dir.path() / "timeline")));
        auto sessions = session::SessionStore::open(dir.path() / "sessions");
        state.sessions = *sessions;
        using S = session::SessionState;
        const S states[] = {S::Pending, S::Active, S::WaitingApproval, S::Expired, S::Terminated};
        for (int i = 0; i < kSessions; ++i) {
            auto s = session::Session::make("session-" + std::to_string(i),
                                            session::AgentType(session::AgentType::Kind::Claude), "alice", {"read"},
                                            3600);
            s.state = states[i % 5];
            s.privileged = i % 7 == 0;
            for (int g = 0; g < i % 4; ++g)
                s.jit_identities.push_back({.id = "jit-" + std::to_string(g), .scope = "write", .granted_at = now,
                                            .expires_at = now + std::chrono::hours(1), .revoked = g == 0});
            for (int k = 0; k < i % 3; ++k) {
                session::EscalationRequest e{.id = "esc-" + std::to_string(k), .session_id = s.id, .tool_name = "bash",
                                             .reason = "needs root", .requested_at = now};
                if (k == 1) e.approved = true;
                s.escalations.push_back(std::move(e));
            }
            (void)state.sessions->create(std::move(s));
        }
        state.intent_diff = std::make_shared<analyzer::IntentDiffEngine>();
        state.network_policy = std::make_shared<policy::NetworkPolicy>();
        state.acl = std::make_shared<policy::AclEngine>(true);
        state.intent_policy = std::make_shared<policy::IntentAwarePolicy>();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The chain walk as it was before stored payloads were hashed as stored: every entry decoded
// into a generic value and rendered again. On its own copy of the chain.
audit::ChainVerdict plain_walk(const store::Tree& tree) {
    std::string expected;
    auto cursor = tree.iter();
    for (;;) {
        auto next = cursor.next();
        if (!next) return {false, std::nullopt};
        if (!*next) return {true, std::nullopt};
        auto e = audit::AuditEntry::from_json((*next)->value);
        if (!e) return {false, std::nullopt};
        if (e->prev_hash != expected) return {false, e->seq};
        if (audit::compute_hash(e->seq, time::format_offset(e->timestamp), audit::entry_type_name(e->entry_type),
                                audit::render_compact(e->payload), e->prev_hash) != e->hash)
            return {false, e->seq};
        expected = std::move(e->hash);
    }
}

double ms_of(const std::function<void()>& f, int runs) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / runs;
}

void BM_VerifyChain(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto v = f.state.audit->verify_chain();
        if (!v.valid) state.SkipWithError("chain not valid");
    }
}
BENCHMARK(BM_VerifyChain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainChainWalk(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto v = plain_walk(*f.plain_tree);
        if (!v.valid) state.SkipWithError("chain not valid");
    }
}
BENCHMARK(BM_PlainChainWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ComplianceSummary(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto doc = api::routes::compliance_summary_document(f.state);
        if (doc["overall_status"] != "AMBER") state.SkipWithError("unexpected overall status");
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_ComplianceSummary)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ComplianceSoc2(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto doc = api::routes::soc2_document(f.state);
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_ComplianceSoc2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ratio, from runs taken in turn so that both see the same machine load.
bench::Figures summary_over_chain_walk() {
    auto& f = fixture();
    double verify = 0, summary = 0;
    for (int round = 0; round < 5; ++round) {
        verify += ms_of([&] { (void)f.state.audit->verify_chain(); }, 1);
        summary += ms_of([&] { (void)api::routes::compliance_summary_document(f.state); }, 1);
    }
    std::fprintf(stderr,
                 "compliance summary %.1f ms, verify_chain %.1f ms: summary / verify_chain = %.2f (goal <= 1.20, < 300 ms)\n",
                 summary / 5, verify / 5, summary / verify);
    return {summary / 5, {{"verify_chain_ms", verify / 5}, {"summary_over_verify_chain", summary / verify}}};
}

}  // namespace

int main(int argc, char** argv) {
    bench::register_figures("BM_SummaryOverVerifyChain", summary_over_chain_walk);
    return bench::run(argc, argv);
}
