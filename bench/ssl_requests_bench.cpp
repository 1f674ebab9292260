// Captured language-model requests through ssl_sniff::process_ssl_fragment: three outbound
// fragments of 16 KiB and the reply's first fragment per request, on one thread (the io_context
// runs on the benchmark's own thread; session-store work in line), for a clean request and for
// requests that carry personal data, a misrouted key or a base64 blob. Beside it, the DLP calls
// alone on the same bytes (the outbound checks of the first fragment, the body and prompt PII
// checks). The consumer drains at most 10,240 fragments/s; the goal is twice that.
//
//
// The connection table under pressure: 10,000 connections of 64 KiB requests each (a head and
// three 16 KiB fragments), none answered, read from a ring through the capture consumer (pids
// spread so that no process passes its 64): the table is kept to its 1,024 entries and 64 MiB by
// dropping the least recently used. Beside it the same bench without pressure: a table whose
// bounds are never reached, which holds every connection. Goals: peak RSS growth under 96 MiB,
// and fragments/s under pressure at least 0.8x those without.
//
// Logging is switched off for the run: what is measured is the analysis, not the log sink.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/log.hpp"
#include "policy/network.hpp"
#include "proxy/sse.hpp"
#include "report.hpp"
#include "secrets/dlp.hpp"
#include "session/store.hpp"
#include "ssl_sniff/bpf/ssl_event.h"
#include "ssl_sniff/consumer.hpp"
#include "ssl_sniff/fragment.hpp"

namespace {

using namespace hv;

constexpr size_t kFragment = 16'384;
constexpr size_t kDistinctRequests = 64;  // consecutive prompts differ: the duplicate filter never skips
constexpr uint32_t kPid = 4242;
constexpr uint64_t kSsl = 0x55aa10;
constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n\r\n";

enum Variant { kClean, kPii, kKey, kBase64 };

std::string_view host_of(Variant v) {
    // A provider host off the always-allowed list, so that the base64 check runs.
    return v == kBase64 ? "team.openai.azure.com.gw.example" : v == kKey ? "api.openai.com" : "api.anthropic.com";
}
std::string_view path_of(Variant v) { return v == kClean || v == kPii ? "/v1/messages" : "/v1/chat/completions"; }

std::string filler(size_t bytes) {
    static const std::string words = "The build step failed while linking the cache layer; retry with the fixed flags. ";
    std::string out;
    while (out.size() < bytes) out += words;
    out.resize(bytes);
    return out;
}

std::string payload_of(Variant v) {
    switch (v) {
        case kPii: return " Mail alice.smith@example.com or call 415-555-0134, card 4111 1111 1111 1111. ";
        case kKey: return " export KEY=sk-ant-api03-" + std::string(48, 'Q') + " ";
        case kBase64: {
            // a credentials file, base64-encoded twice
            return " blob=WVhkelgyRmpZMlZ6YzE5clpYbGZhV1E5UVV0SlFVbFBVMFpQUkU1T04wVllRVTFRVEVVS1lYZHpYM05sWTNKbGRGOWhZMk5sYzNOZmEyVjVQWGRLWVd4eVdGVjBia1pGVFVrdlN6ZE5SRVZPUnk5aVVIaFNabWxEV1VWWVFVMVFURVZMUlZrSw== ";
        }
        case kClean: break;
    }
    return " ";
}

// The three outbound fragments of request n (16 KiB each, the head in the first) and nothing else.
std::vector<std::string> request_fragments(Variant v, size_t n) {
    const std::string user = "Question " + std::to_string(n) + ": why does the linker fail?";
    const std::string start = R"({"model":"claude-sonnet-4-5","max_tokens":4096,"stream":true,"messages":[{"role":"user","content":")";
    const std::string end = R"("},{"role":"assistant","content":"Let me look."},{"role":"user","content":")" + user + R"("}]})";
    const std::string head_probe = "POST " + std::string(path_of(v)) + " HTTP/1.1\r\nhost: " + std::string(host_of(v)) +
                                   "\r\ncontent-type: application/json\r\ncontent-length: 00000\r\n\r\n";
    const size_t body_size = 3 * kFragment - head_probe.size();
    const std::string payload = payload_of(v);
    std::string body = start + payload + filler(body_size - start.size() - payload.size() - end.size()) + end;
    std::string head = "POST " + std::string(path_of(v)) + " HTTP/1.1\r\nhost: " + std::string(host_of(v)) +
                       "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::string all = head + body;
    return {all.substr(0, kFragment), all.substr(kFragment, kFragment), all.substr(2 * kFragment)};
}

struct Rig {
    boost::asio::io_context io;
    ssl_sniff::CaptureServices svc;
    async::Receiver<SecurityEvent> rx;

    Rig() {
        session::SessionStore::Hooks hooks;
        hooks.pid_alive = [](uint32_t) { return true; };
        svc.sessions = *session::SessionStore::open_temp(std::move(hooks));
        svc.connections = std::make_shared<ssl_sniff::ConnectionTable>();
        svc.reassembler = std::make_shared<sse::SseReassembler>();
        svc.dlp = std::make_shared<secrets::DlpEngine>();
        svc.assign_policy = [](const std::string&, std::string_view) {};
        auto [tx, r] = async::make_queue<SecurityEvent>(io.get_executor(), 256);
        svc.events = std::move(tx);
        rx = std::move(r);
    }

    void feed(std::string_view data, uint8_t direction) {
        boost::asio::co_spawn(io, ssl_sniff::process_ssl_fragment(svc, {kPid, kPid, kSsl, "claude", data, direction}),
                              boost::asio::detached);
        io.run();
        io.restart();
    }

    void drain() {
        while (rx.try_receive()) {
        }
    }
};

void BM_SslRequestFragments(benchmark::State& state) {
    log::set_filter("off");
    const auto v = static_cast<Variant>(state.range(0));
    std::vector<std::vector<std::string>> requests;
    for (size_t n = 0; n < kDistinctRequests; ++n) requests.push_back(request_fragments(v, n));
    Rig rig;
    // One request first: it makes the session, and shows that the variant gives its event.
    const std::string_view wanted = v == kPii ? "dlppii-" : v == kKey ? "dlp-" : v == kBase64 ? "b64exfil-" : "ssl-req-";
    bool seen = false;
    for (const auto& f : request_fragments(v, kDistinctRequests)) rig.feed(f, ssl_sniff::kDirectionWrite);
    rig.feed(kReply, 0);
    while (auto ev = rig.rx.try_receive()) seen = seen || ev->id.starts_with(wanted);
    if (!seen) state.SkipWithError("the request did not give its event");
    size_t n = 0;
    for (auto _ : state) {
        const auto& r = requests[n++ % requests.size()];
        for (const auto& f : r) rig.feed(f, ssl_sniff::kDirectionWrite);
        rig.feed(kReply, 0);
        rig.drain();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 4);
    state.SetLabel("fragments/s = items_per_second; goal >= 20000");
    log::set_filter("info");
}

// The DLP calls the fragment processing makes, alone, on the same bytes.
void BM_DlpCallsAlone(benchmark::State& state) {
    const auto v = static_cast<Variant>(state.range(0));
    const auto r = request_fragments(v, 1);
    const std::string body = r[0].substr(r[0].find("\r\n\r\n") + 4) + r[1] + r[2];
    const std::string prompt = "[user] Question 1: why does the linker fail?";
    const std::string_view host = host_of(v);
    secrets::DlpEngine dlp;
    log::set_filter("off");
    for (auto _ : state) {
        benchmark::DoNotOptimize(dlp.inspect(r[0], host));
        benchmark::DoNotOptimize(dlp.redact(r[0]));
        if (!policy::is_whitelisted_destination(host)) benchmark::DoNotOptimize(secrets::dlp::detect_base64_exfil(r[0]));
        benchmark::DoNotOptimize(dlp.redact(body));
        benchmark::DoNotOptimize(dlp.redact(prompt));
    }
    log::set_filter("info");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 4);
}

// --- the table under pressure

constexpr size_t kPiecesPerRequest = 4;  // a head with the body's start, then three fragments
constexpr size_t kConnectionsPerPid = 50;

// A figure of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when it is not there.
size_t self_status_bytes(std::string_view field) {
    return static_cast<size_t>(std::max(0L, bench::self_status_kib(field))) * 1024;
}

// The records of `connections` 64 KiB requests, made one at a time as the consumer takes them.
class RequestRing : public ebpf_loader::RingReader {
public:
    explicit RequestRing(size_t connections) : connections_(connections), record_(sizeof(hv_ssl_event), '\0') {
        const std::string body = R"({"model":"llama3","messages":[{"role":"user","content":")" +
                                 filler(kPiecesPerRequest * kFragment - 256) + R"("}]})";
        const std::string head = "POST /api/chat HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        request_ = head + body;
    }
    int consume(const std::function<bool(std::span<const uint8_t>)>& on_record) override {
        int n = 0;
        while (next_ < connections_ * kPiecesPerRequest) {
            const size_t c = next_ / kPiecesPerRequest, piece = next_ % kPiecesPerRequest;
            ++next_;
            ++n;
            auto* e = reinterpret_cast<hv_ssl_event*>(record_.data());
            e->pid = static_cast<uint32_t>(10'000 + c / kConnectionsPerPid);
            e->tid = e->pid;
            e->ssl_ptr = 0x7f0000000000 + c * 0x40;
            e->dir = 1;
            std::memcpy(e->comm, "python3", 8);
            const size_t at = piece * kFragment;
            const size_t len = piece + 1 == kPiecesPerRequest ? request_.size() - at : kFragment;
            e->len = e->total_len = static_cast<uint32_t>(len);
            std::memcpy(e->data, request_.data() + at, len);
            if (!on_record(std::span(reinterpret_cast<const uint8_t*>(record_.data()), record_.size()))) break;
        }
        return n;
    }
    int poll_fd() const override { return -1; }

private:
    size_t connections_;
    size_t next_ = 0;
    std::string record_;
    std::string request_;
};

async::Task<void> take_batch(ssl_sniff::CaptureConsumer* consumer, size_t* taken) { *taken = co_await consumer->run_batch(); }

constexpr size_t kPressureConnections = 10'000;

void BM_ConsumerTableUnderPressure(benchmark::State& state) {
    log::set_filter("off");
    const bool bounded = state.range(0) != 0;
    const size_t connections = kPressureConnections;
    size_t fragments = 0;
    size_t peak_growth = 0;
    uint64_t evicted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Rig rig;
        auto svc = std::make_shared<ssl_sniff::CaptureServices>(rig.svc);
        if (!bounded)
            svc->connections = std::make_shared<ssl_sniff::ConnectionTable>(
                ssl_sniff::TableLimits{.max_entries = 2 * connections, .max_per_pid = connections, .max_bytes = size_t{1} << 40});
        ssl_sniff::CaptureConsumer::Options o;
        o.own_pid = 1;
        ssl_sniff::CaptureConsumer consumer(nullptr, std::make_unique<RequestRing>(connections), nullptr, svc, std::move(o));
        ::malloc_trim(0);
        const size_t before = self_status_bytes("VmRSS");
        bench::reset_peak_rss();
        state.ResumeTiming();
        for (;;) {
            size_t taken = 0;
            boost::asio::co_spawn(rig.io, take_batch(&consumer, &taken), boost::asio::detached);
            rig.io.run();
            rig.io.restart();
            rig.drain();
            if (taken == 0) break;
            fragments += taken;
        }
        state.PauseTiming();
        peak_growth = std::max(peak_growth, self_status_bytes("VmHWM") - std::min(before, self_status_bytes("VmHWM")));
        evicted = svc->connections->evicted_total();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(fragments));
    state.counters["peak_rss_growth_mib"] = static_cast<double>(peak_growth) / (1u << 20);
    state.counters["evicted"] = static_cast<double>(evicted);
    state.SetLabel(bounded ? "fragments/s = items_per_second; goals: peak RSS growth < 96 MiB, >= 0.8x the "
                             "items_per_second of bounded:0"
                           : "without pressure (bounds never reached): the baseline");
    log::set_filter("info");
}

void variants(benchmark::internal::Benchmark* b) {
    b->ArgNames({"variant"});
    for (int v : {kClean, kPii, kKey, kBase64}) b->Arg(v);
}

}  // namespace

BENCHMARK(BM_SslRequestFragments)->Apply(variants);
BENCHMARK(BM_DlpCallsAlone)->Apply(variants);
BENCHMARK(BM_ConsumerTableUnderPressure)->ArgNames({"bounded"})->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
