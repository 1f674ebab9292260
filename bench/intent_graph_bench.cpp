// One agent session through the intent-diff engine, the provenance graph built over it, and the
// judge's prompt, each beside a baseline measured in the same run:
//   (a) 10,000 events through the kernel loop's calls (context lookup for events without one,
//       correlate_action, record_llm_response for 1 in 50 with a 2 KiB response, check_event),
//       100 declared intents, the events 100 ms apart on the injected clock (1,000 s);
//   (b) ProvenanceGraph::from_events over those events, beside copying them and hashing their ids;
//   (c) the prompt of a 60-event graph and of the 10,000-event graph, beside plain appends of the
//       same bytes.
// (a) and (b) allocate megabytes per run that glibc gives back to the kernel when the run frees
// them, so each run pays first-touch page faults again (dear under a hypervisor). They run twice:
// with the allocator's defaults, then, last, with the heap kept (trim and mmap thresholds raised),
// which is closer to a long-running daemon whose heap stays mapped.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/intent_diff.hpp"
#include "analyzer/judge_prompt.hpp"
#include "analyzer/provenance_graph.hpp"
#include "report.hpp"

namespace {

using namespace hv;
using namespace hv::analyzer;
using namespace std::chrono_literals;

constexpr size_t kEvents = 10'000;
constexpr size_t kIntents = 100;
constexpr size_t kResponseEvery = 50;
constexpr size_t kResponseBytes = 2048;
constexpr std::string_view kSession = "5b0c1000-7e4a-4c2e-9a61-3f1c2b9d8e7f";

const time::Timestamp kStart = time::from_unix_seconds(1'772'445'600);

struct Shape {
    EventKind kind;
    const char* target;
};

// An agent's ordinary work with a few outbound connections and one credential read.
const Shape kShapes[] = {
    {EventKind::FileOpen, "/home/dev/project/src/main.rs"},
    {EventKind::FileOpen, "/home/dev/project/Cargo.toml"},
    {EventKind::FileWrite, "/home/dev/project/src/lib.rs"},
    {EventKind::ProcessExec, "/usr/bin/cargo build --release"},
    {EventKind::FileCreate, "/home/dev/project/target/release/app"},
    {EventKind::NetworkConnect, "203.0.113.7:443"},
    {EventKind::DnsQuery, "paste.evil.test"},
    {EventKind::NetworkConnect, "api.anthropic.com:443"},
    {EventKind::FileOpen, "/home/dev/.ssh/id_rsa"},
    {EventKind::NetworkSend, "198.51.100.4:8443"},
    {EventKind::FileDelete, "/home/dev/project/target/tmp.o"},
    {EventKind::ProcessFork, "cargo"},
};

std::string response_text() {
    std::string s;
    const char* words[] = {"I will edit", "/home/dev/project/src/lib.rs", "and run", "`cargo test`", "then fetch",
                           "https://crates.io/api/v1/crates/serde", "and check", "docs.rs:443", "before", "~/notes.md"};
    for (size_t i = 0; s.size() < kResponseBytes; ++i) {
        s += words[i % std::size(words)];
        s += ' ';
    }
    s.resize(kResponseBytes);
    return s;
}

// The session's events, oldest first: every 50th a captured response of the agent (pid 4000),
// the others by the agent or its children.
const std::vector<SecurityEvent>& session_events() {
    static const std::vector<SecurityEvent> events = [] {
        std::vector<SecurityEvent> v;
        v.reserve(kEvents);
        const std::string text = response_text();
        for (size_t i = 0; i < kEvents; ++i) {
            SecurityEvent e;
            e.timestamp = kStart + i * 100ms;
            if (i % kResponseEvery == 0) {
                e.kind = EventKind::LlmResponse;
                e.pid = 4000;
                e.process = "claude";
                e.target = "api.anthropic.com";
                LlmContext ctx;
                ctx.provider = "anthropic";
                ctx.model = "claude-sonnet-4";
                ctx.response_text = text;
                ctx.tool_call = "bash";
                ctx.response_ts = e.timestamp;
                e.llm_context = std::move(ctx);
            } else {
                const Shape& s = kShapes[i % std::size(kShapes)];
                e.kind = s.kind;
                e.pid = 4001 + static_cast<uint32_t>(i % 7);
                e.ppid = 4000;
                e.process = "cargo";
                e.target = s.target;
            }
            e.id = std::to_string(e.pid) + "-" + std::to_string(time::unix_nanos(e.timestamp));
            v.push_back(std::move(e));
        }
        return v;
    }();
    return events;
}

std::vector<IntentRecord> declared_intents() {
    const char* kinds[] = {"file_read", "file_write", "shell_execution", "tool_call:edit", "network_request"};
    std::vector<IntentRecord> v;
    for (size_t i = 0; i < kIntents; ++i)
        v.push_back(IntentRecord{std::string(kSession), "mcp", kinds[i % std::size(kinds)], "low",
                                 time::format_z(kStart + i * 10s), true});
    return v;
}

void BM_IntentSession(benchmark::State& state) {
    const auto& events = session_events();
    const auto intents = declared_intents();
    size_t diffs = 0;
    for (auto _ : state) {
        time::Timestamp now = kStart;
        auto engine = std::make_unique<IntentDiffEngine>([&now] { return now; });
        size_t next_intent = 0;
        for (size_t i = 0; i < events.size(); ++i) {
            now = events[i].timestamp;
            while (next_intent < intents.size() && i * 100 >= next_intent * 10'000)
                engine->record_intent(intents[next_intent++]);
            SecurityEvent e = events[i];
            if (!e.llm_context)
                if (auto lent = engine->get_llm_context_for_event(kSession, e.pid, e.ppid)) e.llm_context = std::move(lent->first);
            benchmark::DoNotOptimize(engine->correlate_action(e, kSession));
            if (e.kind == EventKind::LlmResponse || e.kind == EventKind::LlmToolCall)
                benchmark::DoNotOptimize(engine->record_llm_response(kSession, e.pid, e));
            if (engine->check_event(e, kSession)) ++diffs;
        }
        state.PauseTiming();
        engine.reset();
        state.ResumeTiming();
    }
    state.counters["diffs_per_run"] = static_cast<double>(diffs) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kEvents));
}
BENCHMARK(BM_IntentSession)->Unit(benchmark::kMillisecond);

void BM_GraphFromEvents(benchmark::State& state) {
    const auto& events = session_events();
    for (auto _ : state) benchmark::DoNotOptimize(ProvenanceGraph::from_events(events, events.size()));
}
BENCHMARK(BM_GraphFromEvents)->Unit(benchmark::kMillisecond);

void BM_GraphBaselineCopyAndHash(benchmark::State& state) {
    const auto& events = session_events();
    for (auto _ : state) {
        std::vector<SecurityEvent> copy(events.begin(), events.end());
        size_t h = 0;
        for (const auto& e : copy) h ^= std::hash<std::string>{}(e.id);
        benchmark::DoNotOptimize(h);
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_GraphBaselineCopyAndHash)->Unit(benchmark::kMillisecond);

const ProvenanceGraph& graph_of(size_t n) {
    static std::map<size_t, ProvenanceGraph> graphs;
    auto it = graphs.find(n);
    if (it == graphs.end()) it = graphs.emplace(n, ProvenanceGraph::from_events(session_events(), n)).first;
    return it->second;
}

void BM_Prompt(benchmark::State& state) {
    const auto& g = graph_of(static_cast<size_t>(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        auto p = graph::build_graph_rag_prompt(g, nullptr);
        bytes = p.size();
        benchmark::DoNotOptimize(p.data());
    }
    state.counters["prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Prompt)->Arg(60)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Prompt)->Arg(static_cast<int64_t>(kEvents))->Unit(benchmark::kMillisecond);

// The same bytes as the prompt, appended line by line to a new text.
void BM_PromptBaselineAppends(benchmark::State& state) {
    const std::string prompt = graph::build_graph_rag_prompt(graph_of(static_cast<size_t>(state.range(0))), nullptr);
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < prompt.size();) {
        const size_t nl = prompt.find('\n', at);
        const size_t end = nl == std::string::npos ? prompt.size() : nl + 1;
        lines.push_back(std::string_view(prompt).substr(at, end - at));
        at = end;
    }
    for (auto _ : state) {
        std::string out;
        out.reserve(8192);
        for (auto l : lines) out += l;
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_PromptBaselineAppends)->Arg(60)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PromptBaselineAppends)->Arg(static_cast<int64_t>(kEvents))->Unit(benchmark::kMicrosecond);

// From here on the allocator keeps freed memory mapped.
void keep_heap() {
    static const bool done = [] {
        mallopt(M_MMAP_THRESHOLD, 256 << 20);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        return true;
    }();
    (void)done;
}

void BM_IntentSession_HeapKept(benchmark::State& state) {
    keep_heap();
    BM_IntentSession(state);
}
BENCHMARK(BM_IntentSession_HeapKept)->Unit(benchmark::kMillisecond);

void BM_GraphFromEvents_HeapKept(benchmark::State& state) {
    keep_heap();
    BM_GraphFromEvents(state);
}
BENCHMARK(BM_GraphFromEvents_HeapKept)->Unit(benchmark::kMillisecond);

void BM_GraphBaselineCopyAndHash_HeapKept(benchmark::State& state) {
    keep_heap();
    BM_GraphBaselineCopyAndHash(state);
}
BENCHMARK(BM_GraphBaselineCopyAndHash_HeapKept)->Unit(benchmark::kMillisecond);

// Prints the figures beside their goals and baselines, after the report (on standard error).
void print_summary(const bench::KeptRuns& runs) {
    auto ns = [&](const std::string& n) { return runs.ns(n); };
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    const std::string big = std::to_string(kEvents);
    std::fprintf(stderr, "\nintent diff, provenance graph and judge prompt, one core\n");
    std::fprintf(stderr, "  (a) %zu-event session, kernel loop calls      %9.2f ms   (goal < 100 ms)\n", kEvents,
                 ns("BM_IntentSession") / 1e6);
    std::fprintf(stderr, "      same, heap kept                           %9.2f ms\n", ns("BM_IntentSession_HeapKept") / 1e6);
    std::fprintf(stderr, "  (b) from_events over %zu events, heap kept  %9.2f ms   (goal < 20 ms)\n", kEvents,
                 ns("BM_GraphFromEvents_HeapKept") / 1e6);
    std::fprintf(stderr, "      baseline: copy the events, hash the ids   %9.2f ms   ratio %.2fx\n",
                 ns("BM_GraphBaselineCopyAndHash_HeapKept") / 1e6,
                 ratio(ns("BM_GraphFromEvents_HeapKept"), ns("BM_GraphBaselineCopyAndHash_HeapKept")));
    std::fprintf(stderr, "      from_events, allocator defaults           %9.2f ms   (glibc may give the freed heap back between runs)\n",
                 ns("BM_GraphFromEvents") / 1e6);
    std::fprintf(stderr, "      baseline, allocator defaults              %9.2f ms   ratio %.2fx\n",
                 ns("BM_GraphBaselineCopyAndHash") / 1e6,
                 ratio(ns("BM_GraphFromEvents"), ns("BM_GraphBaselineCopyAndHash")));
    std::fprintf(stderr, "  (c) prompt of a 60-event graph               %9.2f us   (goal < 50 us)\n",
                 ns("BM_Prompt/60") / 1e3);
    std::fprintf(stderr, "      baseline: plain appends of its bytes      %9.2f us   ratio %.2fx\n",
                 ns("BM_PromptBaselineAppends/60") / 1e3,
                 ratio(ns("BM_Prompt/60"), ns("BM_PromptBaselineAppends/60")));
    std::fprintf(stderr, "      prompt of the %zu-event graph           %9.3f ms\n", kEvents, ns("BM_Prompt/" + big) / 1e6);
    std::fprintf(stderr, "      baseline: plain appends of its bytes      %9.2f us   ratio %.0fx\n",
                 ns("BM_PromptBaselineAppends/" + big) / 1e3,
                 ratio(ns("BM_Prompt/" + big), ns("BM_PromptBaselineAppends/" + big)));
}

}  // namespace

int main(int argc, char** argv) {
    bench::KeptRuns runs;
    const int rc = bench::run(argc, argv, &runs);
    if (rc == 0) print_summary(runs);
    return rc;
}
