// The forward proxy (2 worker threads) between a blocking OpenSSL client and a loopback HTTPS
// stub, each figure beside its baseline straight to the same stub in the same run:
//   - a new tunnel (CONNECT, both handshakes) and one request, against a new direct TLS
//     connection and one request; the tunnel's leaf from the cache (one host) and minted every
//     time (two hosts alternating in a one-host cache);
//   - kept-alive requests through one tunnel against kept-alive requests on one direct connection;
//   - a 100 MB reply relayed through a tunnel against the same reply read directly.
// The tunnels go to a language-model host name, so requests and replies are framed and captured
// as in use (events are drained). Log records below WARN are filtered out.
//
// Every line also reports, per item, the CPU of the whole process (client, stub and proxy:
// cpu_us), of the proxy's own threads (the runtime's "halvorin-wk" workers and blocking pool:
// proxy_cpu_us) and the context switches of the process (ctx_switches).
//
// The lines named BM_*_ProxyOn2Cores run the same work with only the
// proxy's threads on the first two CPUs the process may use and the client threads and the stub
// on the others, so that they show the proxy's throughput on 2 cores rather than that of client,
// stub and proxy sharing them; their "direct" lines put client and stub on those other CPUs
// too. They need at least 4 CPUs (run the bench under e.g. `taskset -c 2-7`) and are skipped
// otherwise. All other lines leave the affinity as the process started.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/log.hpp"
#include "cpu_placement.hpp"
#include "https_stub.hpp"
#include "identity/ca.hpp"
#include "proxy/connect.hpp"
#include "proxy/forward_proxy.hpp"

namespace {

constexpr const char* kHostA = "api.openai.com.bench";
constexpr const char* kHostB = "b.api.openai.com.bench";
constexpr std::size_t kBigBytes = std::size_t{100} << 20;

std::string small_reply() {
    return R"({"id":"chatcmpl-1","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":"The function parses the header block and returns the fields in order."},"finish_reason":"stop"}]})";
}

const std::string kPromptBody =
    R"({"model":"gpt-4o","messages":[{"role":"user","content":"Explain what parse_header does in this file."}]})";

// The threads of this process whose name is `comm` ("halvorin-wk": the proxy's runtime).
std::vector<pid_t> threads_named(const std::string& comm) {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(f, name);
        if (name == comm) out.push_back(static_cast<pid_t>(std::stol(e->d_name)));
    }
    ::closedir(d);
    return out;
}

// CPU time in ns the kernel has run the thread `tid` of this process (first field of schedstat).
std::uint64_t thread_cpu_ns(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    std::uint64_t ns = 0;
    f >> ns;
    return ns;
}

// Per-item CPU of the process and of the proxy's threads, and context switches, over one line.
class CpuMeter {
public:
    CpuMeter() : proxy_(threads_named("halvorin-wk")) { snap(start_); }
    void report(benchmark::State& state, std::int64_t items) {
        Snap end;
        snap(end);
        if (items <= 0) return;
        const double n = static_cast<double>(items);
        state.counters["cpu_us"] = (end.process_us - start_.process_us) / n;
        state.counters["proxy_cpu_us"] = (end.proxy_ns - start_.proxy_ns) / 1000.0 / n;
        state.counters["ctx_switches"] = (end.switches - start_.switches) / n;
    }

private:
    struct Snap {
        double process_us = 0, proxy_ns = 0, switches = 0;
    };
    void snap(Snap& s) const {
        rusage ru{};
        ::getrusage(RUSAGE_SELF, &ru);
        s.process_us = ru.ru_utime.tv_sec * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_sec * 1e6 + ru.ru_stime.tv_usec;
        s.switches = static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
        for (pid_t t : proxy_) s.proxy_ns += static_cast<double>(thread_cpu_ns(t));
    }
    std::vector<pid_t> proxy_;
    Snap start_;
};

// The CPUs the process started with, split into the proxy's two and the rest.
struct CoreSplit {
    cpu_set_t all{}, proxy{}, others{};
    bool usable = false;

    CoreSplit() {
        const std::vector<int> cpus = hv::bench::usable_cpus();
        const std::size_t taken = std::min<std::size_t>(2, cpus.size());
        all = hv::bench::cpu_set_of(cpus, 0, cpus.size());
        proxy = hv::bench::cpu_set_of(cpus, 0, taken);
        others = hv::bench::cpu_set_of(cpus, taken, cpus.size());
        usable = cpus.size() >= 4;
    }
};

const CoreSplit& core_split() {
    static const CoreSplit s;
    return s;
}

using hv::bench::place_thread;

struct World {
    hv::bench::Pem pem = hv::bench::make_cert(std::string("IP:127.0.0.1,DNS:") + kHostA + ",DNS:" + kHostB);
    std::filesystem::path dir;
    std::unique_ptr<hv::bench::Stub> stub;
    std::unique_ptr<hv::async::Runtime> rt;
    std::uint16_t cached_port = 0;  // a proxy with the default leaf cache
    std::uint16_t minting_port = 0; // a proxy that keeps one host only
    std::uint16_t unattributed_port = 0;  // leaf cached, socket-owner lookup against an empty /proc
    SSL_CTX* client = nullptr;      // trusts the stub and the local CA

    World() {
        std::signal(SIGPIPE, SIG_IGN);
        hv::log::set_filter("warn");
        dir = std::filesystem::temp_directory_path() / ("hv-fwd-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const auto stub_cert = dir / "stub.pem";
        std::ofstream(stub_cert) << pem.cert;
        ::setenv("SSL_CERT_FILE", stub_cert.c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
        stub = std::make_unique<hv::bench::Stub>(
            pem, std::map<std::string, hv::bench::StubReply>{{"/big", {"application/octet-stream", std::string(kBigBytes, 'b')}}},
            hv::bench::StubReply{"application/json", small_reply()});

        auto ca = hv::identity::SpiffeCa::generate_new(hv::identity::CaLocation{dir / "ca", false});
        if (!ca) throw std::runtime_error(ca.error().to_string());
        auto shared = std::make_shared<const hv::identity::SpiffeCa>(std::move(*ca));
        rt = std::move(*hv::async::Runtime::build({.workers = 2, .blocking = 2}));
        std::filesystem::create_directories(dir / "no-proc");
        for (int variant : {0, 1, 2}) {
            auto [tx, rx] = hv::async::make_queue<hv::SecurityEvent>(rt->executor(), 256);
            hv::async::spawn(rt->executor(), drain(std::move(rx)), "bench_event_drain");
            hv::forward_proxy::Options o;
            o.listen_addr = "127.0.0.1:0";
            o.extra_ports = {stub->port()};
            o.loopback_hosts = {kHostA, kHostB};
            o.leaf_cache_hosts = variant == 1 ? 1 : 1024;
            if (variant == 2) o.proc_root = (dir / "no-proc").string();
            auto port = hv::forward_proxy::serve(rt->executor(), shared, std::move(tx), o);
            if (!port) throw std::runtime_error(port.error().to_string());
            (variant == 0 ? cached_port : variant == 1 ? minting_port : unattributed_port) = *port;
        }

        client = SSL_CTX_new(TLS_client_method());
        X509_STORE* store = SSL_CTX_get_cert_store(client);
        for (const std::string& text : {pem.cert, shared->ca_cert_pem()}) {
            BIO* b = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
            X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
            X509_STORE_add_cert(store, x);
            X509_free(x);
            BIO_free(b);
        }
        SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_OFF);  // every handshake is a full one
    }
    // Proxy threads on their two CPUs, the stub on the others (false: too few CPUs); the
    // calling benchmark thread pins itself (pin_client).
    bool pin_apart() {
        const CoreSplit& cs = core_split();
        if (!cs.usable) return false;
        for (pid_t t : threads_named("halvorin-wk")) place_thread(t, cs.proxy);
        stub->pin(cs.others);
        return true;
    }
    void unpin() {
        const CoreSplit& cs = core_split();
        for (pid_t t : threads_named("halvorin-wk")) place_thread(t, cs.all);
        stub->pin(cs.all);
    }
    ~World() {
        rt->shutdown(std::chrono::seconds(2));
        SSL_CTX_free(client);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    static hv::async::Task<void> drain(hv::async::Receiver<hv::SecurityEvent> rx) {
        for (;;) {
            auto e = co_await rx.receive();
            if (!e) break;
        }
    }
};

World& world() {
    static World w;
    return w;
}

std::string basic_credentials(const std::string& text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

int tcp_connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A blocking TLS connection to the stub, straight or through a proxy tunnel.
struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string host;
    std::string rest;  // read past the last reply

    ~Conn() {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (fd >= 0) ::close(fd);
    }

    // `auth`: a Proxy-Authorization value for the CONNECT (none when empty).
    bool open(const char* name, std::uint16_t proxy_port, const std::string& auth = "") {
        World& w = world();
        host = name;
        fd = tcp_connect(proxy_port ? proxy_port : w.stub->port());
        if (fd < 0) return false;
        if (proxy_port) {
            std::string req = "CONNECT " + host + ":" + std::to_string(w.stub->port()) + " HTTP/1.1\r\n";
            if (!auth.empty()) req += "Proxy-Authorization: " + auth + "\r\n";
            req += "\r\n";
            if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
            char reply[39];
            std::size_t got = 0;
            while (got < sizeof reply) {
                const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
                if (n <= 0) return false;
                got += static_cast<std::size_t>(n);
            }
        }
        ssl = SSL_new(w.client);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
        return SSL_connect(ssl) == 1;
    }

    // One request and its whole reply; the reply's body size, or -1.
    long long exchange(const std::string& target, const std::string& body) {
        const std::string req = "POST " + target + " HTTP/1.1\r\nHost: " + host +
                                "\r\nContent-Type: application/json\r\nAccept-Encoding: gzip\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
        if (SSL_write(ssl, req.data(), static_cast<int>(req.size())) <= 0) return -1;
        std::string head = std::move(rest);
        rest.clear();
        std::size_t end;
        char buf[65536];
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return -1;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t cl = head.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) return -1;
        const unsigned long long want = std::stoull(head.substr(cl + 16));
        unsigned long long have = head.size() - end - 4;
        while (have < want) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return -1;
            have += static_cast<unsigned long long>(n);
            if (have > want) rest.assign(buf + n - static_cast<int>(have - want), static_cast<std::size_t>(have - want));
        }
        if (have > want) have = want;
        return static_cast<long long>(have);
    }
};

// Mode: 0 direct, 1 tunnel with its leaf cached, 2 tunnel with a leaf minted for it, 3 tunnel with
// its leaf cached and no socket-owner lookup cost (an empty /proc), 4 tunnel with its leaf cached
// and "hvpid-" credentials of this process (as the capture shims send them: only the claimed
// process's descriptors are read, not every process's).
void new_connections(benchmark::State& state, bool apart) {
    World& w = world();
    const int mode = static_cast<int>(state.range(0));
    std::uint64_t i = 0;
    const std::string auth = mode == 4 ? "Basic " + basic_credentials("hvpid-" + std::to_string(::getpid()) + ":x") : "";
    for (auto _ : state) {
        Conn c;
        const char* host = mode == 2 && (i++ % 2) ? kHostB : kHostA;
        const std::uint16_t via = mode == 0               ? 0
                                  : mode == 2             ? w.minting_port
                                  : mode == 3             ? w.unattributed_port
                                                          : w.cached_port;
        if (!c.open(host, via, auth) || c.exchange("/v1/chat/completions", kPromptBody) <= 0) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    static const char* const kLabels[] = {"direct TLS", "tunnel, leaf cached", "tunnel, leaf minted",
                                          "tunnel, leaf cached, no /proc lookup", "tunnel, leaf cached, hvpid credentials"};
    state.SetLabel(std::string(kLabels[mode]) + (apart ? ", proxy on 2 cores" : ""));
}

// Runs `body` with the proxy's threads apart from the client's and the stub's (`apart`), or as
// the process started; measures the CPU either way (the first benchmark thread).
template <class Body>
void metered(benchmark::State& state, bool apart, Body body) {
    World& w = world();
    const bool lead = state.thread_index() == 0;
    if (apart) {
        if (!core_split().usable) {
            state.SkipWithError("needs at least 4 CPUs");
            return;
        }
        if (lead) w.pin_apart();
        place_thread(0, core_split().others);
    }
    std::optional<CpuMeter> meter;
    if (lead) meter.emplace();
    body();
    if (meter) meter->report(state, state.iterations() * state.threads());
    if (apart) {
        if (lead) w.unpin();
        place_thread(0, core_split().all);
    }
}

void BM_NewConnectionAndRequest(benchmark::State& state) {
    metered(state, false, [&] { new_connections(state, false); });
}
BENCHMARK(BM_NewConnectionAndRequest)->DenseRange(0, 4)->UseRealTime();
BENCHMARK(BM_NewConnectionAndRequest)->DenseRange(0, 4)->Threads(8)->UseRealTime();

void BM_NewConnectionAndRequest_ProxyOn2Cores(benchmark::State& state) {
    metered(state, true, [&] { new_connections(state, true); });
}
BENCHMARK(BM_NewConnectionAndRequest_ProxyOn2Cores)->DenseRange(0, 4)->UseRealTime();
BENCHMARK(BM_NewConnectionAndRequest_ProxyOn2Cores)->DenseRange(0, 4)->Threads(8)->UseRealTime();

// Requests on one kept-alive connection, straight (mode 0) or through one tunnel (mode 1); each
// reply must have `want` body bytes (any, when 0).
void kept_alive(benchmark::State& state, const std::string& target, const std::string& body, long long want) {
    Conn c;
    if (!c.open(kHostA, state.range(0) ? world().cached_port : 0)) {
        state.SkipWithError("connect failed");
        return;
    }
    for (auto _ : state) {
        const long long got = c.exchange(target, body);
        if (got < 0 || (want && got != want)) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetLabel(state.range(0) ? "through one tunnel" : "direct");
}

void BM_KeptAliveRequests(benchmark::State& state) {
    metered(state, false, [&] { kept_alive(state, "/v1/chat/completions", kPromptBody, 0); });
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeptAliveRequests)->Arg(0)->Arg(1)->UseRealTime();

void BM_KeptAliveRequests_ProxyOn2Cores(benchmark::State& state) {
    metered(state, true, [&] { kept_alive(state, "/v1/chat/completions", kPromptBody, 0); });
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeptAliveRequests_ProxyOn2Cores)->Arg(0)->Arg(1)->UseRealTime();

void BM_Relay100MB(benchmark::State& state) {
    metered(state, false, [&] { kept_alive(state, "/big", "", static_cast<long long>(kBigBytes)); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBytes));
}
BENCHMARK(BM_Relay100MB)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Relay100MB_ProxyOn2Cores(benchmark::State& state) {
    metered(state, true, [&] { kept_alive(state, "/big", "", static_cast<long long>(kBigBytes)); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBytes));
}
BENCHMARK(BM_Relay100MB_ProxyOn2Cores)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The socket-owner lookup of one tunnel on its own, for a connection this process holds:
//   0: the inode from the /proc/net/tcp{,6} text tables (each walks the whole connection hash);
//   1: the inode from sock_diag, the connection looked up by its whole address;
//   2: the whole lookup without credentials (inode, then every process's descriptors);
//   3: the whole lookup with this process's pid claimed (only its descriptors are read);
//   4: as 3 with the inode from the tables (the lookup before sock_diag).
void BM_PeerLookup(benchmark::State& state) {
    World& w = world();
    const int fd = tcp_connect(w.stub->port());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t port = ntohs(a.sin_port), stub_port = w.stub->port();
    hv::forward_proxy::PeerSocket peer;
    peer.family = AF_INET;
    std::memcpy(peer.local.data(), &a.sin_addr, 4);
    peer.local_port = port;
    const in_addr loopback{htonl(INADDR_LOOPBACK)};
    std::memcpy(peer.remote.data(), &loopback, 4);
    peer.remote_port = stub_port;
    const auto me = static_cast<std::uint32_t>(::getpid());
    const int mode = static_cast<int>(state.range(0));
    for (auto _ : state) {
        bool ok = false;
        switch (mode) {
            case 0: ok = hv::forward_proxy::table_socket_inode(port, stub_port, "/proc").has_value(); break;
            case 1: {
                auto r = hv::forward_proxy::sock_diag_socket_inode(peer);
                ok = r && r->has_value();
                break;
            }
            case 2: ok = hv::forward_proxy::attribute_tunnel_pid(std::nullopt, peer, "/proc") == me; break;
            case 3: ok = hv::forward_proxy::attribute_tunnel_pid(me, peer, "/proc") == me; break;
            default: ok = hv::forward_proxy::attribute_tunnel_pid(me, port, "/proc", stub_port) == me; break;
        }
        if (!ok) {
            state.SkipWithError("lookup failed");
            break;
        }
    }
    ::close(fd);
    static const char* const kLabels[] = {"inode from /proc/net tables", "inode from sock_diag",
                                          "owner without credentials", "owner with hvpid of the holder",
                                          "owner with hvpid, inode from the tables"};
    state.SetLabel(kLabels[mode]);
}
BENCHMARK(BM_PeerLookup)->DenseRange(0, 4);

}  // namespace
