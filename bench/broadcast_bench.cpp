// Cost to the producer of one broadcast line of 400 bytes, with 0 subscribers, 1 reading
// subscriber, 8 subscribers of which one is paused (never reads), and 8 paused ones. The producer
// must not pay per subscriber.
//
//   BM_RingSend:        the broadcast ring alone; each line is allocated once and shared, the
//                       subscribers are coroutines draining it on two I/O threads.
//   BM_ServerBroadcast: IpcServer::broadcast (serialising the message and sending it), the
//                       subscribers are real socket clients reading on their own threads.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/log.hpp"
#include "ipc/broadcast.hpp"
#include "ipc/server.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace hv;
using namespace hv::ipc;

namespace {

constexpr std::size_t kLineBytes = 400;
constexpr int kIoThreads = 2;

struct IoThreads {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::vector<std::thread> threads;
    IoThreads() {
        for (int i = 0; i < kIoThreads; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~IoThreads() { stop(); }
    void stop() {
        work.reset();
        io.stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
};

// Arguments: the number of subscribers and how many of them read (the others are paused).
std::pair<int, int> split(const benchmark::State& state) {
    const int active = static_cast<int>(state.range(1));
    return {active, static_cast<int>(state.range(0)) - active};
}

void configs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"subscribers", "reading"});
    b->Args({0, 0})->Args({1, 1})->Args({8, 7})->Args({8, 0});
    b->Iterations(1'000'000)->Unit(benchmark::kNanosecond)->UseRealTime();
}

void BM_RingSend(benchmark::State& state) {
    const auto [active, paused] = split(state);
    IoThreads io;
    BroadcastRing ring(io.io.get_executor());
    std::atomic<std::uint64_t> received{0}, missed{0};
    for (int i = 0; i < active; ++i) {
        asio::co_spawn(
            io.io,
            [&, rx = ring.subscribe()]() mutable -> asio::awaitable<void> {
                for (;;) {
                    auto item = co_await rx.recv();
                    if (std::holds_alternative<Line>(item)) {
                        received.fetch_add(1, std::memory_order_relaxed);
                    } else if (auto lag = std::get_if<BroadcastRing::Lagged>(&item)) {
                        missed.fetch_add(lag->missed, std::memory_order_relaxed);
                    } else {
                        co_return;
                    }
                }
            },
            asio::detached);
    }
    std::vector<BroadcastRing::Receiver> idle;
    for (int i = 0; i < paused; ++i) idle.push_back(ring.subscribe());
    while (ring.receiver_count() != static_cast<std::size_t>(active + paused)) std::this_thread::yield();

    const std::string payload = std::string(kLineBytes - 1, 'x') + "\n";
    for (auto _ : state) {
        auto line = std::make_shared<const std::string>(payload);
        benchmark::DoNotOptimize(ring.send(std::move(line)));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLineBytes));
    ring.close();
    io.stop();
    state.counters["delivered"] = static_cast<double>(received.load());
    state.counters["lagged"] = static_cast<double>(missed.load());
}

class SocketClient {
public:
    explicit SocketClient(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
        const char req[] = "{\"type\":\"subscribe\"}\n";
        if (::send(fd_, req, sizeof(req) - 1, MSG_NOSIGNAL) < 0) std::abort();
    }
    ~SocketClient() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Reads until the end of the stream; returns the bytes read.
    std::uint64_t drain() {
        std::uint64_t total = 0;
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
            if (n <= 0) return total;
            total += static_cast<std::uint64_t>(n);
        }
    }

private:
    int fd_ = -1;
};

void BM_ServerBroadcast(benchmark::State& state) {
    const auto [active, paused] = split(state);
    log::set_filter("error");  // lag warnings of the readers would flood the output
    std::string tmpl = (fs::temp_directory_path() / "hv-ipc-bench-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    IoThreads io;
    auto bound = IpcServer::bind(io.io.get_executor(), dir / "daemon.sock", Engines{});
    if (!bound) {
        state.SkipWithError(bound.error().to_string().c_str());
        return;
    }
    auto server = *bound;

    std::vector<std::unique_ptr<SocketClient>> clients;
    std::vector<std::thread> readers;
    std::atomic<std::uint64_t> bytes{0};
    for (int i = 0; i < active + paused; ++i) clients.push_back(std::make_unique<SocketClient>(dir / "daemon.sock"));
    for (int i = 0; i < active; ++i) {
        readers.emplace_back([&, c = clients[static_cast<std::size_t>(i)].get()] { bytes += c->drain(); });
    }
    while (server->subscriber_count() != static_cast<std::size_t>(active + paused)) std::this_thread::yield();

    // A threat message whose line is exactly 400 bytes.
    const std::string frame = "{\"type\":\"threat\",\"payload\":{\"detail\":\"\"}}\n";
    const auto message = DaemonMessage::threat(json::Value{{"detail", std::string(kLineBytes - frame.size(), 'x')}});
    if (message.to_json().size() + 1 != kLineBytes) std::abort();

    for (auto _ : state) server->broadcast(message);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLineBytes));

    server->stop();  // ends every stream; readers see the end
    for (std::size_t i = static_cast<std::size_t>(active); i < clients.size(); ++i) clients[i]->close();
    for (auto& r : readers) r.join();
    io.stop();
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.counters["delivered_MB"] = static_cast<double>(bytes.load()) / 1e6;
}

}  // namespace

BENCHMARK(BM_RingSend)->Apply(configs);
BENCHMARK(BM_ServerBroadcast)->Apply(configs);

