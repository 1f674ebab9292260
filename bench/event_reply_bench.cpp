// One reply of GET /api/v1/sessions/:id/events for a session of 10,000 events of 2 KB: the
// in-memory rendering the route used to make (every event decoded, then one string) beside the
// streamed one (pieces of about 64 KiB). Counter peak_MiB: the most memory held through
// operator new while one reply is made, beyond what was held before.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "api/routes/streams.hpp"
#include "common/log.hpp"
#include "session/store.hpp"

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void count(long long delta) {
    long long now = g_live.fetch_add(delta, std::memory_order_relaxed) + delta;
    long long peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    count(static_cast<long long>(malloc_usable_size(p)));
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    count(-static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace fs = std::filesystem;
using namespace hv;

namespace {

constexpr int kEvents = 10000;
constexpr size_t kTargetBytes = 2000;

struct Fixture {
    fs::path dir;
    std::shared_ptr<session::SessionStore> store;
    std::string id = "bench-session";

    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "hv-event-reply-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        store = *session::SessionStore::open(dir);
        (void)store->create(session::Session::make(id, session::AgentType(session::AgentType::Kind::Claude), "bench",
                                                   {}, std::nullopt));
        auto t0 = time::now();
        for (int i = 0; i < kEvents; ++i) {
            SecurityEvent e;
            e.id = std::to_string(i);
            e.process = "bench";
            e.target = std::string(kTargetBytes, 'x');
            e.timestamp = t0 + std::chrono::microseconds(i);
            (void)store->append_event(id, e);
        }
    }
    ~Fixture() {
        store.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void start_peak() { g_peak.store(g_live.load()); }
double peak_mib(long long base) { return static_cast<double>(g_peak.load() - base) / (1024.0 * 1024.0); }

void BM_EventsReplyInMemory(benchmark::State& state) {
    auto& f = fixture();
    double peak = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        long long base = g_live.load();
        start_peak();
        const auto events = f.store->get_events(f.id);
        std::string body = "{\"session_id\":";
        json::Writer w(body);
        w.string(f.id);
        body += ",\"count\":" + std::to_string(events.size()) + ",\"events\":[";
        for (size_t i = 0; i < events.size(); ++i) {
            if (i) body += ',';
            events[i].append_json(body);
        }
        body += "]}";
        bytes = body.size();
        benchmark::DoNotOptimize(body.data());
        peak = std::max(peak, peak_mib(base));
    }
    state.counters["peak_MiB"] = peak;
    state.counters["reply_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void BM_EventsReplyStreamed(benchmark::State& state) {
    auto& f = fixture();
    double peak = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        long long base = g_live.load();
        start_peak();
        auto reply = api::routes::session_events_reply(f.store, f.id);
        if (!reply || !reply->body) {
            state.SkipWithError("no stream");
            return;
        }
        bytes = 0;
        std::string piece;
        for (;;) {
            piece.clear();
            auto more = reply->body->next(piece);
            if (!more) {
                state.SkipWithError("stream failed");
                return;
            }
            bytes += piece.size();
            if (!*more) break;
        }
        peak = std::max(peak, peak_mib(base));
    }
    state.counters["peak_MiB"] = peak;
    state.counters["reply_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace

BENCHMARK(BM_EventsReplyInMemory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EventsReplyStreamed)->Unit(benchmark::kMillisecond)->Iterations(3);
