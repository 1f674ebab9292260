// is_ai_agent on the kernel-event path: ASCII process names, accepted and refused.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "common/agent_detect.hpp"

namespace {

// Short names as the kernel reports them (at most 15 bytes) and a few longer ones.
constexpr std::array<std::string_view, 8> kHits = {
    "claude", "Cursor Helper", "node-copilot", "aider", "ssh-agent", "opencode", "Code Helper (Renderer)", "windsurf",
};
constexpr std::array<std::string_view, 8> kMisses = {
    "node", "bash", "systemd-journal", "python3", "kworker/u16:2", "gnome-shell", "containerd-shim", "Xwayland",
};

template <size_t N>
void run(benchmark::State& state, const std::array<std::string_view, N>& names) {
    size_t i = 0;
    size_t accepted = 0;
    for (auto _ : state) {
        bool r = hv::agent_detect::is_ai_agent(names[i]);
        benchmark::DoNotOptimize(r);
        accepted += r;
        i = (i + 1) % N;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["accepted"] = benchmark::Counter(static_cast<double>(accepted), benchmark::Counter::kAvgIterations);
}

void BM_IsAiAgentHit(benchmark::State& state) { run(state, kHits); }
void BM_IsAiAgentMiss(benchmark::State& state) { run(state, kMisses); }
void BM_ClassifyAgent(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hv::agent_detect::classify_agent(kHits[i]));
        i = (i + 1) % kHits.size();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_IsAiAgentHit);
BENCHMARK(BM_IsAiAgentMiss);
BENCHMARK(BM_ClassifyAgent);

}  // namespace
