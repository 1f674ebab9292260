// SIEM forwarding throughput and memory, each beside its baseline in the same run:
//   ForwardEvent/Syslog   forward_event to a loopback UDP receiver   vs RawSendto (one socket, sendto)
//   ForwardEvent/SyslogBesideMute  the same with a Splunk target beside it that never answers
//                                                                    vs ForwardEvent/Syslog
//   ForwardEvent/Http     forward_event to a keep-alive HTTP collector (Splunk format)
//                                                                    vs RawCurlPost (one easy handle)
//   MuteTarget            RSS while 1,000,000 events meet a receiver that never answers
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "common/async.hpp"
#include "common/log.hpp"
#include "siem/siem.hpp"
#include "support/net.hpp"

using namespace hv;
using namespace std::chrono_literals;

namespace {

SecurityEvent make_event() {
    SecurityEvent e;
    e.id = "bench-1";
    e.kind = EventKind::FileOpen;
    e.pid = 4242;
    e.process = "claude";
    e.target = "/home/dev/project/src/main.rs";
    e.allowed = true;
    e.timestamp = time::now();
    return e;
}

// A UDP receiver on 127.0.0.1 counting datagrams on a thread of its own.
class UdpSink {
public:
    UdpSink() : rx_(false, std::chrono::milliseconds(200), 8 << 20) {
        addr_.sin_family = AF_INET;
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr_.sin_port = htons(rx_.port());
        thread_ = std::thread([this] {
            while (!stop_)
                if (!rx_.receive().empty()) received.fetch_add(1, std::memory_order_relaxed);
        });
    }
    ~UdpSink() {
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return rx_.port(); }
    const sockaddr_in& addr() const { return addr_; }
    std::atomic<uint64_t> received{0};

private:
    test::UdpReceiver rx_;
    sockaddr_in addr_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A keep-alive HTTP/1.1 collector on 127.0.0.1 answering 200 to every request (thread per
// connection), or, `mute`, accepting connections and never answering.
class Collector {
public:
    explicit Collector(bool mute = false) : mute_(mute) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 128);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        accept_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::lock_guard lk(mu_);
                conns_.push_back(c);
                if (!mute_) workers_.emplace_back([this, c] { serve(c); });
            }
        });
    }
    ~Collector() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        accept_.join();
        std::lock_guard lk(mu_);
        for (int c : conns_) ::shutdown(c, SHUT_RDWR);
        for (auto& w : workers_) w.join();
        for (int c : conns_) ::close(c);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/services/collector/event"; }

private:
    static void serve(int c) {
        std::string buf;
        char tmp[65536];
        static constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        for (;;) {
            auto end = buf.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t len = 0;
                auto cl = buf.find("Content-Length: ");
                if (cl == std::string::npos) cl = buf.find("content-length: ");
                if (cl != std::string::npos && cl < end) len = std::stoul(buf.substr(cl + 16));
                if (buf.size() >= end + 4 + len) {
                    buf.erase(0, end + 4 + len);
                    if (::send(c, kReply.data(), kReply.size(), MSG_NOSIGNAL) < 0) return;
                    continue;
                }
            }
            ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) return;
            buf.append(tmp, size_t(n));
        }
    }

    bool mute_;
    int fd_;
    uint16_t port_ = 0;
    std::thread accept_;
    std::mutex mu_;
    std::vector<int> conns_;
    std::vector<std::thread> workers_;
};

config::SiemConfig config_of(config::SiemTarget t) {
    config::SiemConfig c;
    c.targets = {std::move(t)};
    c.enabled = true;
    return c;
}

std::unique_ptr<async::Runtime> runtime() {
    log::set_filter("error");
    return std::move(*async::Runtime::build(async::Runtime::Options{1, 1}));
}

// Offers events in batches that fit the queue and waits for each batch to be forwarded.
void forward_batches(benchmark::State& state, siem::SiemForwarder& fw) {
    constexpr int kBatch = 1000;
    const SecurityEvent ev = make_event();
    uint64_t total = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) fw.forward_event(ev);
        total += kBatch;
        while (fw.stats().events_forwarded + fw.stats().events_dropped < total) std::this_thread::yield();
    }
    state.SetItemsProcessed(int64_t(total));
    state.counters["dropped"] = double(fw.stats().events_dropped);
}

void ForwardEvent_Syslog(benchmark::State& state) {
    UdpSink sink;
    auto rt = runtime();
    auto fw = siem::SiemForwarder::create(rt->executor(), config_of({config::SiemTarget::Syslog{"127.0.0.1", sink.port(), 16}}));
    forward_batches(state, *fw);
    fw.reset();
    rt->shutdown(2s);
}

// The syslog receiver's rate while a Splunk collector that accepts and never answers is the
// first target: each target has its own queue and places in flight, so the rate is the syslog
// target's own (the mute one fills its queue and drops, which is counted).
void ForwardEvent_SyslogBesideMute(benchmark::State& state) {
    UdpSink sink;
    Collector mute(true);
    auto rt = runtime();
    config::SiemConfig cfg;
    cfg.targets = {config::SiemTarget{config::SiemTarget::Splunk{mute.url(), "tok", std::nullopt}},
                   config::SiemTarget{config::SiemTarget::Syslog{"127.0.0.1", sink.port(), 16}}};
    cfg.enabled = true;
    auto fw = siem::SiemForwarder::create(rt->executor(), cfg);
    constexpr int kBatch = 1000;
    const SecurityEvent ev = make_event();
    uint64_t total = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) fw->forward_event(ev);
        total += kBatch;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (sink.received.load() < total && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    state.SetItemsProcessed(int64_t(sink.received.load()));
    const auto per = fw->target_stats();
    state.counters["mute_dropped"] = double(per[0].events_dropped);
    state.counters["syslog_dropped"] = double(per[1].events_dropped);
    fw.reset();
    rt->shutdown(2s);
}

void RawSendto(benchmark::State& state) {
    UdpSink sink;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const std::string line = "<133>1 2025-03-01T10:20:00.123+00:00 halvorin-daemon - - - - " + make_event().to_json();
    for (auto _ : state) {
        benchmark::DoNotOptimize(::sendto(fd, line.data(), line.size(), 0,
                                          reinterpret_cast<const sockaddr*>(&sink.addr()), sizeof(sockaddr_in)));
    }
    ::close(fd);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void ForwardEvent_Http(benchmark::State& state) {
    Collector collector;
    auto rt = runtime();
    auto fw = siem::SiemForwarder::create(rt->executor(),
                                          config_of({config::SiemTarget::Splunk{collector.url(), "tok", std::nullopt}}));
    forward_batches(state, *fw);
    fw.reset();
    rt->shutdown(2s);
}

size_t on_body(char*, size_t s, size_t n, void*) { return s * n; }

void RawCurlPost(benchmark::State& state) {
    Collector collector;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* c = curl_easy_init();
    const std::string url = collector.url();
    const std::string body = R"({"time":1740824400.123,"host":"halvorin-daemon","source":"halvorin","sourcetype":"halvorin:security","event":)" +
                             make_event().to_json() + "}";
    curl_slist* h = curl_slist_append(nullptr, "Authorization: Splunk tok");
    h = curl_slist_append(h, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    for (auto _ : state) benchmark::DoNotOptimize(curl_easy_perform(c));
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

long rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

void MuteTarget(benchmark::State& state) {
    auto mute = std::make_unique<Collector>(true);
    auto rt = runtime();
    auto fw = siem::SiemForwarder::create(rt->executor(),
                                          config_of({config::SiemTarget::Splunk{mute->url(), "tok", std::nullopt}}));
    const SecurityEvent ev = make_event();
    constexpr uint64_t kOffered = 1'000'000;
    const long before = rss_kib();
    long peak = before;
    for (auto _ : state) {
        for (uint64_t i = 0; i < kOffered; ++i) {
            fw->forward_event(ev);
            if ((i & 0xFFFF) == 0) peak = std::max(peak, rss_kib());
        }
    }
    std::this_thread::sleep_for(200ms);
    peak = std::max(peak, rss_kib());
    const auto st = fw->stats();
    state.counters["offered"] = double(kOffered);
    state.counters["delivered"] = double(st.events_forwarded);
    state.counters["queued"] = double(st.events_queued);
    state.counters["in_flight"] = double(st.events_offered - st.events_queued - st.events_forwarded);
    state.counters["dropped"] = double(st.events_dropped);
    state.counters["rss_growth_MiB"] = double(peak - before) / 1024.0;
    state.counters["rss_peak_MiB"] = double(peak) / 1024.0;
    // Let every request end (the receiver goes, so they fail at once) before the runtime goes.
    mute.reset();
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (fw->stats().events_forwarded < fw->stats().events_offered && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    fw.reset();
    rt->shutdown(1s);
}

}  // namespace

BENCHMARK(ForwardEvent_Syslog)->UseRealTime()->MinTime(1.0);
BENCHMARK(ForwardEvent_SyslogBesideMute)->UseRealTime()->MinTime(1.0);
BENCHMARK(RawSendto)->UseRealTime()->MinTime(1.0);
BENCHMARK(ForwardEvent_Http)->UseRealTime()->MinTime(1.0);
BENCHMARK(RawCurlPost)->UseRealTime()->MinTime(1.0);
BENCHMARK(MuteTarget)->UseRealTime()->Iterations(1);
