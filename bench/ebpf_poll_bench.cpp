// The poll task's hot paths on the real kernel object (root):
//   - decode rate: records/s through the poll task's drain of `events` (decode and try-send into
//     a kernel_event_queue that another thread empties), against a bare counting
//     ring_buffer__consume callback on the same ring, in the same run. Each iteration the
//     injector (a test-run of a tc program, repeated) fills the ring outside the timing;
//     (also with the queue emptied between fills, when no consumer takes its lock meanwhile);
//   - decoding alone: kernel_event_to_driver_msg over records in memory;
//   - apply rate: distinct BlockIp commands through apply_command (its INFO line formatted and
//     written to /dev/null) against raw bpf_map_update_elem of the same keys into blocked_ips.
#include <benchmark/benchmark.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/log.hpp"
#include "ebpf_loader/apply.hpp"
#include "ebpf_loader/bpf/records.h"
#include "ebpf_loader/codec.hpp"
#include "ebpf_loader/poll.hpp"
#include "ebpf_loader/startup.hpp"
#include "support/ebpf/injector.hpp"

namespace {

using namespace hv;
using namespace hv::ebpf_loader;

// Records that fit the 1 MiB ring at once (456 bytes and an 8-byte header each).
constexpr uint32_t kFill = 2000;

struct Live {
    boost::asio::io_context io;
    async::Receiver<DriverMessage> rx;
    std::unique_ptr<LoadedKernel> kernel;
    std::string error;
};

std::unique_ptr<Live> load(std::size_t queue = kKernelEventQueueCapacity) {
    auto live = std::make_unique<Live>();
    if (geteuid() != 0) {
        live->error = "loading BPF programs needs root";
        return live;
    }
    setenv("HALVORIN_BPF_PATH", HV_BPF_OBJECT, 1);
    log::set_filter("off");
    auto [tx, rx] = async::make_queue<DriverMessage>(live->io.get_executor(), queue);
    auto backend = libbpf_backend();
    auto started = start_with(*backend, live->io.get_executor(), std::move(tx), nullptr);
    if (!started) {
        live->error = started.error().to_string();
        return live;
    }
    live->rx = std::move(rx);
    live->kernel = std::move(started->kernel);
    return live;
}

// Empties the queue on another core while the benchmark thread drains the ring, the way a
// consumer that waits for work does: drains what is there, then pauses 100 us.
class QueueEmptier {
public:
    explicit QueueEmptier(async::Receiver<DriverMessage>& rx) : rx_(rx), thread_([this] { run(); }) {}
    ~QueueEmptier() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(1, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);  // best effort
        while (!stop_) {
            while (auto m = rx_.try_receive()) benchmark::DoNotOptimize(m->pid);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    async::Receiver<DriverMessage>& rx_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_PollDrainDecodeTrySend(benchmark::State& state) {
    auto live = load();
    if (!live->error.empty()) return state.SkipWithError(live->error.c_str());
    const int events_fd = live->kernel->events->fd();
    test::RingInjector inject(HV_TEST_INJECT_OBJECT, events_fd, -1);
    if (!inject.error().empty()) return state.SkipWithError(inject.error().c_str());
    PollLoop loop(std::move(live->kernel));
    QueueEmptier emptier(live->rx);
    int64_t records = 0;
    for (auto _ : state) {
        state.PauseTiming();
        inject.events(kFill);
        state.ResumeTiming();
        loop.drain_events();
        records += kFill;
    }
    state.SetItemsProcessed(records);
    if (loop.kernel_events() != static_cast<uint64_t>(records))
        state.SkipWithError(("drained " + std::to_string(loop.kernel_events()) + " of " + std::to_string(records)).c_str());
}

int count_sample(void* ctx, void*, size_t) {
    ++*static_cast<int64_t*>(ctx);
    return 0;
}

void BM_RawRingBufferConsume(benchmark::State& state) {
    auto live = load();
    if (!live->error.empty()) return state.SkipWithError(live->error.c_str());
    const int events_fd = live->kernel->events->fd();
    test::RingInjector inject(HV_TEST_INJECT_OBJECT, events_fd, -1);
    if (!inject.error().empty()) return state.SkipWithError(inject.error().c_str());
    int64_t seen = 0;
    ring_buffer* rb = ring_buffer__new(events_fd, count_sample, &seen, nullptr);
    int64_t records = 0;
    for (auto _ : state) {
        state.PauseTiming();
        inject.events(kFill);
        state.ResumeTiming();
        ring_buffer__consume(rb);
        records += kFill;
    }
    ring_buffer__free(rb);
    state.SetItemsProcessed(records);
    if (seen != records) state.SkipWithError("the ring lost records");
}

void BM_DecodeKernelEventRecords(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> items(kFill, std::vector<uint8_t>(sizeof(hv_kernel_event)));
    for (uint32_t i = 0; i < kFill; ++i) {
        hv_kernel_event e{};
        e.type = i % 3 == 0 ? HV_REC_NET_CONNECT : i % 3 == 1 ? HV_REC_PROCESS_EXEC : HV_REC_FILE_OPEN;
        e.pid = 1000 + i;
        std::strcpy(e.comm, "claude");
        std::strcpy(e.path, "/home/u/project/src/main.rs");
        std::strcpy(e.args, "cargo build --release");
        std::memcpy(items[i].data(), &e, sizeof e);
    }
    for (auto _ : state)
        for (const auto& item : items) benchmark::DoNotOptimize(kernel_event_to_driver_msg(item));
    state.SetItemsProcessed(state.iterations() * kFill);
}

// Distinct addresses 10.x.y.z, as many as blocked_ips holds.
std::vector<std::string> addresses(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back("10." + std::to_string((i >> 16) & 0xff) + "." + std::to_string((i >> 8) & 0xff) + "." +
                      std::to_string(i & 0xff));
    return out;
}

// Standard output to /dev/null while it lives (the log's INFO lines are written, to nowhere).
class NullStdout {
public:
    NullStdout() : saved_(dup(1)) {
        fflush(stdout);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        close(null);
    }
    ~NullStdout() {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

void BM_ApplyBlockIp(benchmark::State& state) {
    auto live = load();
    if (!live->error.empty()) return state.SkipWithError(live->error.c_str());
    const auto ips = addresses(16384);
    std::vector<EbpfCommand> commands;
    for (const auto& ip : ips) commands.emplace_back(EbpfCommand::BlockIp{ip});
    log::set_filter("info");
    std::size_t i = 0;
    {
        NullStdout quiet;
        for (auto _ : state) {
            apply_command(*live->kernel->object, commands[i]);
            if (++i == commands.size()) i = 0;
        }
    }
    log::set_filter("off");
    state.SetItemsProcessed(state.iterations());
}

void BM_RawBlockedIpsUpdate(benchmark::State& state) {
    auto live = load();
    if (!live->error.empty()) return state.SkipWithError(live->error.c_str());
    KernelMap* map = live->kernel->object->map("blocked_ips");
    if (map == nullptr || map->fd() < 0) return state.SkipWithError("no blocked_ips map");
    std::vector<uint32_t> keys;
    for (const auto& ip : addresses(16384)) keys.push_back(*address_key(ip));
    const uint8_t one = 1;
    std::size_t i = 0;
    for (auto _ : state) {
        bpf_map_update_elem(map->fd(), &keys[i], &one, BPF_ANY);
        if (++i == keys.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// The same drain with the queue emptied while the timing is paused: what the drain costs when no
// consumer competes for the queue's lock at the same moment.
void BM_PollDrainQueueEmptiedBetweenFills(benchmark::State& state) {
    auto live = load();
    if (!live->error.empty()) return state.SkipWithError(live->error.c_str());
    const int events_fd = live->kernel->events->fd();
    test::RingInjector inject(HV_TEST_INJECT_OBJECT, events_fd, -1);
    if (!inject.error().empty()) return state.SkipWithError(inject.error().c_str());
    PollLoop loop(std::move(live->kernel));
    int64_t records = 0;
    for (auto _ : state) {
        state.PauseTiming();
        while (live->rx.try_receive()) {}
        inject.events(kFill);
        state.ResumeTiming();
        loop.drain_events();
        records += kFill;
    }
    state.SetItemsProcessed(records);
}
BENCHMARK(BM_RawRingBufferConsume)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PollDrainDecodeTrySend)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PollDrainQueueEmptiedBetweenFills)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeKernelEventRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawBlockedIpsUpdate);
BENCHMARK(BM_ApplyBlockIp);

}  // namespace
