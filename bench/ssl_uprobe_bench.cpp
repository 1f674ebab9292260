// The TLS capture's cost (needs root, BTF and uprobes):
//   - BM_SslWrite1KiB/0: one 1 KiB SSL_write of an established TLS 1.3 connection through the
//     system libssl, nothing attached (the baseline); /1: the same with the four capture probes
//     on that libssl and a thread draining the ring, so each call pays the entry probe, the
//     return probe and one 16 KiB ring record. The difference is the capture's added time per
//     call. /4 is the floor: an empty entry + return probe pair (no map, no helper: return 0)
//     at SSL_write, the kernel's own trap cost on this host, so that /1 - /4 is the capture's own
//     added cost. /2 and /3 split it further: the two write probes with trace-all off (no
//     record), and the entry probe alone.
//     Beside the times, the kernel's own count of the programs' run time (bpf_enable_stats):
//     own_ns_per_call is the time spent inside the capture's (or the floor's) write programs per
//     SSL_write, the trap excluded; probe_hits how often they ran (other processes' calls of the
//     system libssl included: the probes watch every process).
//   - BM_ConsumerAt20kOffered: the consumer's own pacing (512 records, then 50 ms) against a
//     producer offering 20,000 records/s into a ring the size of ssl_events (16 MiB of 16,464-byte
//     slots): records/s taken and records lost to a full ring, over 3 s.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <bpf/bpf.h>

#include "common/log.hpp"
#include "ssl_sniff/bpf/ssl_event.h"
#include "ssl_sniff/capture.hpp"
#include "ssl_sniff/capture_object.hpp"
#include "ssl_sniff/consumer.hpp"

namespace {

using namespace hv::ssl_sniff;

constexpr const char* kLibssl = "/usr/lib/x86_64-linux-gnu/libssl.so.3";

// A self-signed server and a client joined by a BIO pair, handshake done.
struct TlsPair {
    SSL_CTX* sctx = nullptr;
    SSL_CTX* cctx = nullptr;
    SSL* server = nullptr;
    SSL* client = nullptr;
    BIO* client_net = nullptr;  // the client's network side, drained raw
    BIO* server_net = nullptr;

    bool open() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_sign(cert, key, EVP_sha256());
        sctx = SSL_CTX_new(TLS_server_method());
        cctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_use_certificate(sctx, cert);
        SSL_CTX_use_PrivateKey(sctx, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        server = SSL_new(sctx);
        client = SSL_new(cctx);
        BIO* c_int = nullptr;
        BIO* s_int = nullptr;
        BIO_new_bio_pair(&c_int, 1 << 20, &client_net, 1 << 20);
        BIO_new_bio_pair(&s_int, 1 << 20, &server_net, 1 << 20);
        SSL_set_bio(client, c_int, c_int);
        SSL_set_bio(server, s_int, s_int);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
        char buf[1 << 16];
        for (int i = 0; i < 100; ++i) {
            SSL_do_handshake(client);
            SSL_do_handshake(server);
            pump(client_net, server_net, buf, sizeof buf);
            pump(server_net, client_net, buf, sizeof buf);
            if (SSL_is_init_finished(client) && SSL_is_init_finished(server)) return true;
        }
        return false;
    }
    static void pump(BIO* from, BIO* to, char* buf, int n) {
        for (;;) {
            const int got = BIO_read(from, buf, n);
            if (got <= 0) return;
            BIO_write(to, buf, got);
        }
    }
    // The ciphertext the client wrote, thrown away: no SSL_read on the other side.
    void drain() {
        char buf[1 << 16];
        while (BIO_read(client_net, buf, sizeof buf) > 0) {
        }
    }
    ~TlsPair() {
        SSL_free(client);
        SSL_free(server);
        BIO_free(client_net);
        BIO_free(server_net);
        SSL_CTX_free(cctx);
        SSL_CTX_free(sctx);
    }
};

const char* kernel_lacks() {
    if (::geteuid() != 0) return "needs root";
    struct stat st {};
    if (::stat("/sys/kernel/btf/vmlinux", &st) != 0) return "no kernel BTF";
    if (::stat("/sys/bus/event_source/devices/uprobe", &st) != 0) return "no uprobes";
    if (::stat(kLibssl, &st) != 0) return "no system libssl";
    return nullptr;
}

// The highest BPF program id in use now; programs loaded later have higher ones.
uint32_t last_program_id() {
    uint32_t id = 0, next = 0;
    while (bpf_prog_get_next_id(id, &next) == 0) id = next;
    return id;
}

struct RunTime {
    uint64_t ns = 0;
    uint64_t runs = 0;
};

// The kernel's run-time count, summed over the programs loaded after `after` whose name begins
// with `prefix` (program names are cut to 15 characters).
RunTime run_time_of(uint32_t after, std::string_view prefix) {
    RunTime total;
    uint32_t id = after, next = 0;
    while (bpf_prog_get_next_id(id, &next) == 0) {
        id = next;
        const int fd = bpf_prog_get_fd_by_id(id);
        if (fd < 0) continue;
        bpf_prog_info info{};
        uint32_t len = sizeof info;
        if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && std::string_view(info.name).starts_with(prefix)) {
            total.ns += info.run_time_ns;
            total.runs += info.run_cnt;
        }
        ::close(fd);
    }
    return total;
}

void BM_SslWrite1KiB(benchmark::State& state) {
    if (const char* why = kernel_lacks()) {
        state.SkipWithError(why);
        return;
    }
    // 0: nothing attached; 1: the capture; 2: the write probes with trace-all off (two probe hits,
    // no record); 3: the write entry probe alone (one hit); 4: the floor, an empty entry and
    // return probe at SSL_write (the kernel's own uprobe + uretprobe cost).
    const int64_t mode = state.range(0);
    const bool captured = mode != 0;
    std::unique_ptr<CaptureObject> obj;
    std::vector<std::unique_ptr<hv::ebpf_loader::Attachment>> links;
    std::unique_ptr<hv::ebpf_loader::RingReader> ring;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> records{0};
    std::thread drainer;
    const uint32_t before_load = last_program_id();
    if (captured) {
        auto loaded = CaptureObject::load(mode == 4 ? HV_SSL_UPROBE_FLOOR_OBJECT : HV_SSLSNIFF_OBJECT,
                                          "/sys/kernel/btf/vmlinux");
        if (!loaded) {
            state.SkipWithError(loaded.error().to_string().c_str());
            return;
        }
        obj = std::move(*loaded);
    }
    if (mode == 4) {
        for (const char* program : {"floor_enter", "floor_exit"}) {
            auto link = obj->attach_uprobe(program, kLibssl, "SSL_write");
            if (!link) {
                state.SkipWithError(link.error().to_string().c_str());
                return;
            }
            links.push_back(std::move(*link));
        }
    } else if (captured) {
        const uint32_t zero = 0;
        const uint8_t on = mode == 1 ? 1 : 0;
        obj->update("ssl_config", std::span(reinterpret_cast<const uint8_t*>(&zero), 4), std::span(&on, 1));
        for (const auto& p : kSslProbes) {
            if (mode == 2 && p.symbol != std::string_view("SSL_write")) continue;
            if (mode == 3 && p.program != std::string_view("probe_ssl_write_enter")) continue;
            auto link = obj->attach_uprobe(p.program, kLibssl, p.symbol);
            if (!link) {
                state.SkipWithError(link.error().to_string().c_str());
                return;
            }
            links.push_back(std::move(*link));
        }
        auto r = obj->take_ring("ssl_events");
        if (!r || !*r) {
            state.SkipWithError("no ring buffer");
            return;
        }
        ring = std::move(**r);
        drainer = std::thread([&] {
            while (!stop.load()) {
                ring->consume([&](std::span<const uint8_t>) {
                    records.fetch_add(1, std::memory_order_relaxed);
                    return true;
                });
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    TlsPair tls;
    if (!tls.open()) {
        state.SkipWithError("TLS handshake failed");
        stop = true;
        if (drainer.joinable()) drainer.join();
        return;
    }
    char payload[1024];
    std::memset(payload, 'a', sizeof payload);
    // Counted from here only, the set-up's calls left out.
    const int stats_fd = captured ? bpf_enable_stats(BPF_STATS_RUN_TIME) : -1;
    const std::string_view programs = mode == 4 ? "floor_" : "probe_ssl_write";
    const RunTime at_start = captured ? run_time_of(before_load, programs) : RunTime{};
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(SSL_write(tls.client, payload, sizeof payload));
        if (++n % 64 == 0) tls.drain();
    }
    const RunTime at_end = captured ? run_time_of(before_load, programs) : RunTime{};
    if (stats_fd >= 0) ::close(stats_fd);
    if (captured) {
        const uint64_t runs = at_end.runs - at_start.runs;
        state.counters["probe_hits"] = static_cast<double>(runs);
        // Every call runs the entry and the return program once.
        if (mode != 3 && runs > 0)
            state.counters["own_ns_per_call"] = static_cast<double>(at_end.ns - at_start.ns) / (static_cast<double>(runs) / 2);
        if (mode == 3 && runs > 0)
            state.counters["own_ns_per_call"] = static_cast<double>(at_end.ns - at_start.ns) / static_cast<double>(runs);
    }
    tls.drain();
    stop = true;
    if (drainer.joinable()) drainer.join();
    if (ring) state.counters["ring_records"] = static_cast<double>(records.load());
    static const char* const kLabels[] = {"baseline", "with capture", "write probes, trace-all off",
                                          "write entry probe only", "floor: empty entry + return probe"};
    state.SetLabel(kLabels[mode]);
}
BENCHMARK(BM_SslWrite1KiB)->Arg(0)->Arg(4)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// A ring of fixed capacity: the producer's records beyond it are lost, as with ssl_events.
class BoundedRing : public hv::ebpf_loader::RingReader {
public:
    explicit BoundedRing(size_t capacity) : capacity_(capacity) {
        std::memset(&record_, 0, sizeof record_);
        record_.pid = 4242;
        record_.dir = 1;
        record_.len = 1024;
        std::memcpy(record_.comm, "claude", 6);
        std::memset(record_.data, 'a', 1024);
    }
    void offer() {
        std::lock_guard lock(mu_);
        if (waiting_ >= capacity_) {
            ++lost;
            return;
        }
        ++waiting_;
        ++offered;
    }
    int consume(const std::function<bool(std::span<const uint8_t>)>& on_record) override {
        int n = 0;
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (waiting_ == 0) break;
                --waiting_;
            }
            ++n;
            if (!on_record(std::span(reinterpret_cast<const uint8_t*>(&record_), sizeof record_))) break;
        }
        return n;
    }
    int poll_fd() const override { return -1; }
    std::atomic<uint64_t> lost{0};
    std::atomic<uint64_t> offered{0};

private:
    std::mutex mu_;
    size_t capacity_;
    size_t waiting_ = 0;
    hv_ssl_event record_;
};

hv::async::Task<void> no_processing(const SslFragment&) { co_return; }

void BM_ConsumerAt20kOffered(benchmark::State& state) {
    constexpr size_t kRingSlots = (16u << 20) / (sizeof(hv_ssl_event) + 8);
    constexpr auto kRun = std::chrono::seconds(3);
    hv::log::set_filter("warn");
    for (auto _ : state) {
        auto ring = std::make_unique<BoundedRing>(kRingSlots);
        BoundedRing* r = ring.get();
        CaptureConsumer::Options o;
        o.own_pid = 1;
        o.handle = [](const SslFragment& f) { return no_processing(f); };
        auto services = std::make_shared<CaptureServices>();
        auto consumer = std::make_shared<CaptureConsumer>(nullptr, std::move(ring), nullptr, services, std::move(o));
        boost::asio::io_context io;
        boost::asio::co_spawn(io, consumer->run(), boost::asio::detached);
        std::atomic<bool> stop{false};
        std::thread producer([&] {
            // 20 records every millisecond.
            auto next = std::chrono::steady_clock::now();
            while (!stop.load()) {
                for (int i = 0; i < 20; ++i) r->offer();
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        io.run_for(kRun);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        stop = true;
        producer.join();
        const auto taken = consumer->stats().processed;
        state.counters["offered_per_s"] = static_cast<double>(r->offered.load() + r->lost.load()) / secs;
        state.counters["records_per_s"] = static_cast<double>(taken) / secs;
        state.counters["lost"] = static_cast<double>(r->lost.load());
        state.counters["lost_pct"] =
            100.0 * static_cast<double>(r->lost.load()) / static_cast<double>(r->offered.load() + r->lost.load());
        io.stop();
    }
}
BENCHMARK(BM_ConsumerAt20kOffered)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
