// Security event serialisation and strict reading, and socket request decoding.
#include <benchmark/benchmark.h>

#include "common/event.hpp"
#include "common/protocol.hpp"

namespace {

hv::SecurityEvent sample() {
    hv::SecurityEvent e;
    e.id = "4242-1734231234567890123";
    e.kind = hv::EventKind::FileOpen;
    e.pid = 4242;
    e.uid = 1000;
    e.process = "claude";
    e.target = "/home/dev/project/src/main.rs";
    e.allowed = true;
    e.timestamp = hv::time::now();
    e.ppid = 4200;
    e.parent_process = "node";
    return e;
}

void BM_SecurityEventSerialise(benchmark::State& st) {
    hv::SecurityEvent e = sample();
    std::string out;
    out.reserve(512);
    for (auto _ : st) {
        out.clear();
        e.append_json(out);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SecurityEventSerialise);

void BM_SecurityEventStrictRead(benchmark::State& st) {
    std::string text = sample().to_json();
    for (auto _ : st) {
        auto e = hv::SecurityEvent::from_json(text);
        benchmark::DoNotOptimize(e);
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SecurityEventStrictRead);

void BM_ClientRequestParse(benchmark::State& st) {
    std::string line = R"({"type":"get_events","limit":100})";
    for (auto _ : st) {
        auto r = hv::ClientRequest::parse(line);
        benchmark::DoNotOptimize(r);
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ClientRequestParse);

}  // namespace
