// Session store and event timeline: event appends, strict session reads, timeline inserts and
// the prune of a full timeline.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "analyzer/timeline.hpp"
#include "common/log.hpp"
#include "session/store.hpp"
#include "support/temp.hpp"

namespace fs = std::filesystem;
using namespace hv;
using namespace std::chrono_literals;

namespace {

SecurityEvent make_event(uint64_t i, time::Timestamp ts, uint32_t pid = 4242, size_t target_len = 40) {
    SecurityEvent e;
    e.id = "4242-" + std::to_string(i);
    e.kind = EventKind::FileWrite;
    e.pid = pid;
    e.uid = 1000;
    e.process = "claude";
    e.target = "/home/dev/project/src/" + std::string(target_len, 'f') + ".rs";
    e.timestamp = ts;
    e.ppid = 4000;
    e.parent_process = "bash";
    return e;
}

// A session of about 3 KB: scope, pids, escalations, grants and findings.
session::Session rich_session(const std::string& id) {
    using namespace session;
    Session s = Session::make(id, AgentType(AgentType::Kind::Claude), "dev@workstation",
                              {"/home/dev/project", "/home/dev/.config/tool"}, 3600);
    s.state = SessionState::Active;
    auto t = s.start_time;
    for (uint32_t p = 0; p < 40; ++p) s.pids.push_back(10000 + p);
    for (int i = 0; i < 5; ++i)
        s.escalations.push_back({"8f6c1c2e-5b7a-4b1e-9e0a-00000000000" + std::to_string(i), id, "bash",
                                 "needs to install a package", t, i % 2 ? std::optional(t) : std::nullopt,
                                 i % 2 ? std::optional(true) : std::nullopt,
                                 i % 2 ? std::optional<std::string>("admin") : std::nullopt});
    for (int i = 0; i < 4; ++i) {
        s.jit_identities.push_back({"0b1d6c9e-2f4a-4c3d-8e7f-00000000000" + std::to_string(i),
                                    "/etc/app/conf" + std::to_string(i), t, t + 3600s, false});
        s.granted_access.push_back("/etc/app/conf" + std::to_string(i));
    }
    for (int i = 0; i < 3; ++i) s.priv_esc_events.push_back({"sudo", "bash", "/etc/shadow", 10001, false, t});
    s.event_count = 123456;
    return s;
}

void BM_AppendEvent(benchmark::State& state) {
    log::Capture quiet(true);
    test::TempDir dir{"hv-session-bench"};
    auto store = session::SessionStore::open(dir.path() / "sessions");
    if (!store) {
        state.SkipWithError(store.error().to_string().c_str());
        return;
    }
    auto& s = **store;
    int session_no = 0;
    std::string id;
    uint64_t in_session = session::kMaxStoredEvents;
    auto ts = time::now();
    uint64_t i = 0;
    for (auto _ : state) {
        if (in_session >= session::kMaxStoredEvents - 1) {
            // A fresh session before the cap, so that every append stores its event.
            state.PauseTiming();
            id = "bench-" + std::to_string(session_no++);
            (void)s.create(rich_session(id));
            in_session = 0;
            state.ResumeTiming();
        }
        ts += 1us;
        auto r = s.append_event(id, make_event(i++, ts));
        if (!r || *r != session::AppendOutcome::Stored) state.SkipWithError("append failed");
        ++in_session;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendEvent);

void BM_SessionRead(benchmark::State& state) {
    const std::string text = rich_session("bench-session").to_json();
    for (auto _ : state) {
        auto s = session::Session::from_json(text);
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.counters["record_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_SessionRead);

void BM_SessionStoreGet(benchmark::State& state) {
    log::Capture quiet(true);
    test::TempDir dir{"hv-session-bench"};
    auto store = session::SessionStore::open(dir.path() / "sessions");
    if (!store) {
        state.SkipWithError(store.error().to_string().c_str());
        return;
    }
    (void)(*store)->create(rich_session("bench-session"));
    for (auto _ : state) {
        auto s = (*store)->get("bench-session");
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionStoreGet);

void BM_TimelineInsert(benchmark::State& state) {
    log::Capture quiet(true);
    test::TempDir dir{"hv-session-bench"};
    auto tl = analyzer::Timeline::open(dir.path() / "timeline");
    if (!tl) {
        state.SkipWithError(tl.error().to_string().c_str());
        return;
    }
    auto ts = time::now();
    uint64_t i = 0;
    for (auto _ : state) {
        ts += 1us;
        auto r = tl->insert(make_event(i, ts, static_cast<uint32_t>(1000 + i % 16)));
        if (!r) state.SkipWithError("insert failed");
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimelineInsert);

// A timeline of a little over 100 MiB, its events spread over eight days, pruned with the
// start-up arguments: the age pass removes the eighth day, the size passes shrink the rest.
void BM_TimelinePrune100MiB(benchmark::State& state) {
    log::Capture quiet(true);
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir dir{"hv-session-bench"};
        const auto now = time::now();
        auto tl = analyzer::Timeline::open(dir.path() / "timeline", [now] { return now; });
        if (!tl) {
            state.SkipWithError(tl.error().to_string().c_str());
            return;
        }
        const uint64_t n = 150000;
        const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(8 * 86400s);
        for (uint64_t i = 0; i < n; ++i) {
            auto ts = now - span + span / n * static_cast<int64_t>(i);
            (void)tl->insert(make_event(i, ts, static_cast<uint32_t>(1000 + i % 64), 560));
        }
        const double before = static_cast<double>(tl->db_size_bytes());
        state.ResumeTiming();
        auto r = tl->prune(analyzer::kPruneMaxAgeSecs, analyzer::kPruneMaxBytes);
        state.PauseTiming();
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        state.counters["bytes_before"] = before;
        state.counters["bytes_after"] = static_cast<double>(tl->db_size_bytes());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TimelinePrune100MiB)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
