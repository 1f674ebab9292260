// The gateway between a client and a loopback HTTPS stub of a provider. Each latency iteration
// sends one exchange straight to the stub over a kept-alive HTTPS connection (the baseline) and
// one through the gateway (kept-alive plain HTTP to the gateway, kept-alive HTTPS onwards), so
// both are measured in the same run; the counters give their p50/p99 and the difference. The
// throughput runs keep 64 clients busy for two seconds each, straight and through the gateway.
// A 60 MiB reply is read through the gateway and straight from the stub in the same run.
// Log records below WARN are filtered out (one INFO line per captured message otherwise).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/async.hpp"
#include "common/log.hpp"
#include "common/upstream.hpp"
#include "config/vendor.hpp"
#include "gateway/gateway.hpp"
#include "https_stub.hpp"

namespace {

using hv::bench::Pem;

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---- the provider stub -------------------------------------------------------------------------

std::string json_reply_body() {
    return R"({"id":"chatcmpl-1","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":"The function parses the header block and returns the fields in order."},"finish_reason":"stop"}],"usage":{"prompt_tokens":120,"completion_tokens":16}})";
}

std::string sse_reply_body() {
    std::string out;
    for (int i = 0; i < 40; ++i)
        out += "data: {\"id\":\"c1\",\"model\":\"gpt-4o\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"token" +
               std::to_string(i) + " \"}}]}\n\n";
    out += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":120,\"completion_tokens\":40}}\n\ndata: [DONE]\n\n";
    return out;
}

// A large reply, for the relay's throughput.
constexpr std::size_t kLargeReply = std::size_t{60} << 20;

// ---- clients -----------------------------------------------------------------------------------

const std::string kRequestBody =
    R"({"model":"gpt-4o","messages":[{"role":"system","content":"You are a coding assistant."},{"role":"user","content":"Explain what parse_header does in this file and whether it handles folded lines."}]})";

hv::upstream::Request direct_request(const std::string& path) {
    hv::upstream::Request r;
    r.method = "POST";
    r.target = path;
    r.headers = {{"content-type", "application/json"}, {"authorization", "Bearer sk-bench"},
                 {"content-length", std::to_string(kRequestBody.size())}};
    r.body = kRequestBody;
    return r;
}

// One kept-alive plain HTTP connection to the gateway.
struct GatewayConn {
    explicit GatewayConn(const asio::any_io_executor& ex) : sock(ex) {}
    tcp::socket sock;
    beast::flat_buffer buf;
    bool open = false;
};

asio::awaitable<bool> via_gateway(GatewayConn& c, std::uint16_t port, const std::string& path) {
    if (!c.open) {
        auto [ec] = co_await c.sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                   asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        c.sock.set_option(tcp::no_delay(true));
        c.open = true;
    }
    http::request<http::string_body> req{http::verb::post, path, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.set(http::field::authorization, "Bearer sk-bench");
    req.body() = kRequestBody;
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(c.sock, req, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return false;
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(c.sock, c.buf, res, asio::as_tuple(asio::use_awaitable));
    co_return !rec && res.result_int() == 200;
}

asio::awaitable<bool> direct(hv::upstream::Client& client, hv::upstream::Origin origin, std::string path) {
    auto req = direct_request(path);
    auto r = co_await client.exchange(std::move(origin), std::move(req));
    co_return r && r->status == 200;
}

// ---- the world: stub, gateway, clients ----------------------------------------------------------

struct World {
    Pem pem = hv::bench::make_cert();
    std::filesystem::path cert_file;
    std::unique_ptr<hv::bench::Stub> stub;
    std::unique_ptr<hv::async::Runtime> rt;
    std::uint16_t gateway_port = 0;
    asio::io_context client_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread client_thread;
    std::shared_ptr<hv::upstream::Client> direct_client;
    hv::upstream::Origin origin;

    World() {
        hv::log::set_filter("warn");
        cert_file = std::filesystem::temp_directory_path() / ("hv-gateway-bench-" + std::to_string(::getpid()) + ".pem");
        std::ofstream(cert_file) << pem.cert;
        ::setenv("SSL_CERT_FILE", cert_file.c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
        stub = std::make_unique<hv::bench::Stub>(
            pem,
            std::map<std::string, hv::bench::StubReply>{{"/sse", {"text/event-stream", sse_reply_body()}},
                                                        {"/large", {"application/json", std::string(kLargeReply, 'x')}}},
            hv::bench::StubReply{"application/json", json_reply_body()});
        origin = {"127.0.0.1", stub->port()};
        hv::config::vendor::set_provider_origin_override(hv::config::vendor::Provider::OpenAi,
                                                         "https://127.0.0.1:" + std::to_string(stub->port()));
        rt = std::move(*hv::async::Runtime::build({.workers = 2, .blocking = 1}));
        auto [tx, rx] = hv::async::make_queue<hv::SecurityEvent>(rt->executor(), 256);
        hv::async::spawn(rt->executor(), drain(std::move(rx)), "bench_event_drain");
        hv::gateway::Options o;
        o.addr = "127.0.0.1:0";
        o.max_connections = 1024;
        gateway_port = *hv::gateway::serve(rt->executor(), std::move(tx), o);
        guard.emplace(client_io.get_executor());
        client_thread = std::thread([this] { client_io.run(); });
        direct_client = *hv::upstream::Client::create(client_io.get_executor());
    }
    ~World() {
        guard.reset();
        client_io.stop();
        client_thread.join();
        rt->shutdown(std::chrono::seconds(2));
        std::filesystem::remove(cert_file);
    }

    static hv::async::Task<void> drain(hv::async::Receiver<hv::SecurityEvent> rx) {
        for (;;) {
            auto e = co_await rx.receive();
            if (!e) break;
        }
    }

    // Runs one coroutine on the client thread and waits for its result.
    template <class Awaitable>
    bool run(Awaitable a) {
        auto f = asio::co_spawn(client_io, std::move(a), asio::use_future);
        return f.get();
    }
};

World& world() {
    static World w;
    return w;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One iteration: one exchange straight, one through the gateway. range(0): 0 JSON, 1 SSE.
void BM_GatewayAddedLatency(benchmark::State& state) {
    World& w = world();
    const std::string path = state.range(0) == 0 ? "/json" : "/sse";
    GatewayConn conn(w.client_io.get_executor());
    std::vector<double> straight, through;
    // Warm both paths (connections and handshakes) outside the measurement.
    for (int i = 0; i < 20; ++i) {
        w.run(direct(*w.direct_client, w.origin, path));
        w.run(via_gateway(conn, w.gateway_port, path));
    }
    std::size_t failures = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        failures += !w.run(direct(*w.direct_client, w.origin, path));
        auto t1 = Clock::now();
        failures += !w.run(via_gateway(conn, w.gateway_port, path));
        auto t2 = Clock::now();
        straight.push_back(micros(t1 - t0));
        through.push_back(micros(t2 - t1));
    }
    const double sp50 = percentile(straight, 0.50), sp99 = percentile(straight, 0.99);
    const double gp50 = percentile(through, 0.50), gp99 = percentile(through, 0.99);
    state.counters["straight_p50_us"] = sp50;
    state.counters["straight_p99_us"] = sp99;
    state.counters["gateway_p50_us"] = gp50;
    state.counters["gateway_p99_us"] = gp99;
    state.counters["added_p50_us"] = gp50 - sp50;
    state.counters["added_p99_us"] = gp99 - sp99;
    state.counters["failures"] = static_cast<double>(failures);
    state.SetLabel(state.range(0) == 0 ? "json" : "sse-40-events");
}
BENCHMARK(BM_GatewayAddedLatency)->Arg(0)->Arg(1)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// 64 clients for two seconds. range(0): 0 straight, 1 through the gateway; range(1): 0 JSON, 1 SSE.
void BM_Throughput64(benchmark::State& state) {
    World& w = world();
    const bool gateway = state.range(0) == 1;
    const std::string path = state.range(1) == 0 ? "/json" : "/sse";
    constexpr int kClients = 64;
    const auto duration = std::chrono::seconds(2);
    for (auto _ : state) {
        std::atomic<std::size_t> done{0}, failed{0};
        const auto until = Clock::now() + duration;
        std::vector<std::future<void>> clients;
        for (int i = 0; i < kClients; ++i) {
            auto one = [&w, &done, &failed, until, gateway, path]() -> asio::awaitable<void> {
                GatewayConn conn(co_await asio::this_coro::executor);
                while (Clock::now() < until) {
                    bool ok;
                    if (gateway) ok = co_await via_gateway(conn, w.gateway_port, path);
                    else ok = co_await direct(*w.direct_client, w.origin, path);
                    (ok ? done : failed).fetch_add(1, std::memory_order_relaxed);
                    if (!ok) conn = GatewayConn(co_await asio::this_coro::executor);
                }
            };
            clients.push_back(asio::co_spawn(w.client_io, one, asio::use_future));
        }
        const auto start = Clock::now();
        for (auto& f : clients) f.get();
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["requests_per_s"] = static_cast<double>(done.load()) / secs;
        state.counters["failures"] = static_cast<double>(failed.load());
    }
    state.SetLabel(std::string(gateway ? "through gateway" : "straight") + (state.range(1) == 0 ? ", json" : ", sse"));
}
// The body of one reply to POST `path`, read with `recv_some` into a 1 MiB buffer: its length, or 0
// on a failure. The head's Content-Length says where the body ends.
template <class Send, class Recv>
std::size_t read_large(const std::string& path, Send send_all, Recv recv_some) {
    const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Authorization: Bearer sk-bench\r\nContent-Length: " + std::to_string(kRequestBody.size()) +
                            "\r\n\r\n" + kRequestBody;
    if (!send_all(req)) return 0;
    std::vector<char> buf(1 << 20);
    std::string head;
    std::size_t body = 0, want = 0;
    bool in_body = false;
    for (;;) {
        const long n = recv_some(buf.data(), buf.size());
        if (n <= 0) return 0;
        if (in_body) {
            body += static_cast<std::size_t>(n);
        } else {
            head.append(buf.data(), static_cast<std::size_t>(n));
            const auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            std::string lower = head.substr(0, end);
            for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            const auto cl = lower.find("content-length:");
            if (cl == std::string::npos) return 0;
            want = std::stoull(lower.substr(cl + 15));
            body = head.size() - end - 4;
            in_body = true;
        }
        if (body >= want) return body;
    }
}

int loopback_connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A 60 MiB reply through the gateway beside the same reply read straight from the stub in the same
// run: the straight read is plain TLS (OpenSSL, blocking, 1 MiB reads), the gateway's a plain
// socket (1 MiB reads). Three rounds each, alternating; the counters give MiB/s of the best round
// and the ratio.
void BM_LargeReply(benchmark::State& state) {
    World& w = world();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    double best_direct = 0, best_gateway = 0;
    std::size_t failures = 0;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            {
                const int fd = loopback_connect(w.stub->port());
                SSL* s = SSL_new(ctx);
                SSL_set_fd(s, fd);
                const bool up = fd >= 0 && SSL_connect(s) == 1;
                const auto t0 = Clock::now();
                const std::size_t got =
                    up ? read_large(
                             "/large",
                             [s](const std::string& d) { return SSL_write(s, d.data(), static_cast<int>(d.size())) == static_cast<int>(d.size()); },
                             [s](char* b, std::size_t n) { return static_cast<long>(SSL_read(s, b, static_cast<int>(n))); })
                       : 0;
                const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
                failures += got != kLargeReply;
                if (got == kLargeReply) best_direct = std::max(best_direct, static_cast<double>(got) / (1 << 20) / secs);
                SSL_free(s);
                if (fd >= 0) ::close(fd);
            }
            {
                const int fd = loopback_connect(w.gateway_port);
                const auto t0 = Clock::now();
                const std::size_t got =
                    fd < 0 ? 0
                           : read_large(
                                 "/large",
                                 [fd](const std::string& d) { return ::send(fd, d.data(), d.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(d.size()); },
                                 [fd](char* b, std::size_t n) { return static_cast<long>(::recv(fd, b, n, 0)); });
                const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
                failures += got != kLargeReply;
                if (got == kLargeReply) best_gateway = std::max(best_gateway, static_cast<double>(got) / (1 << 20) / secs);
                if (fd >= 0) ::close(fd);
            }
        }
    }
    SSL_CTX_free(ctx);
    state.counters["direct_MiB_per_s"] = best_direct;
    state.counters["gateway_MiB_per_s"] = best_gateway;
    state.counters["gateway_to_direct"] = best_direct > 0 ? best_gateway / best_direct : 0;
    state.counters["failures"] = static_cast<double>(failures);
    state.SetLabel("60 MiB reply");
}
BENCHMARK(BM_LargeReply)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_Throughput64)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
