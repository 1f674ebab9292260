// Cost of the kernel object's hooks per system call: native connect() (cgroup programs on a
// kernel without BPF LSM, the LSM program where it runs) and fork+exit (the BTF tracepoints), and
// open+close (file_open; only meaningful where the LSM programs load, such as the qemu guest:
// `scripts/vm/run-in-guest.sh build-bench build-bench/bench/bench_kernel_hooks`). Each is
// measured first without the object and then with it loaded, enabled and this process a subject,
// so every call takes the full path and writes its record. Under TCG only the ratio counts.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "kernel_object/object.hpp"

namespace {

std::unique_ptr<hv::test::LoadedObject> g_object;

bool load_object(benchmark::State& state) {
    if (geteuid() != 0) {
        state.SkipWithError("loading BPF programs needs root");
        return false;
    }
    if (!g_object) {
        g_object = std::make_unique<hv::test::LoadedObject>();
        if (!g_object->loaded()) {
            state.SkipWithError(("the object did not load: " + g_object->error()).c_str());
            return false;
        }
        g_object->set_config(1, 0, 1, 1);
        uint32_t zero = 0, none = 0;
        g_object->update("daemon_pid_map", &zero, &none);
        g_object->set_pid("agent_descendants", getpid());
    }
    state.SetLabel(g_object->lsm_loaded() ? "object, LSM programs loaded" : "object, without LSM programs");
    return true;
}

void drain(uint64_t i) {
    if (g_object && (i & 1023) == 0) g_object->take_events();
}

sockaddr_in loopback() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A UDP connect runs the same hooks as a TCP one, without a handshake to measure.
void connect_loop(benchmark::State& state) {
    const sockaddr_in to = loopback();
    uint64_t i = 0;
    for (auto _ : state) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        benchmark::DoNotOptimize(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to));
        close(fd);
        drain(++i);
    }
}

void fork_exit_loop(benchmark::State& state) {
    uint64_t i = 0;
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) _exit(0);
        int status;
        waitpid(pid, &status, 0);
        drain(++i);
    }
}

void open_close_loop(benchmark::State& state) {
    char path[] = "/tmp/hv-bench-open-XXXXXX";
    int made = mkstemp(path);
    close(made);
    uint64_t i = 0;
    for (auto _ : state) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        close(fd);
        drain(++i);
    }
    unlink(path);
}

void BM_Connect_WithoutObject(benchmark::State& state) { connect_loop(state); }
void BM_ForkExit_WithoutObject(benchmark::State& state) { fork_exit_loop(state); }
void BM_OpenClose_WithoutObject(benchmark::State& state) { open_close_loop(state); }
void BM_Connect_WithObject(benchmark::State& state) {
    if (load_object(state)) connect_loop(state);
}
void BM_ForkExit_WithObject(benchmark::State& state) {
    if (load_object(state)) fork_exit_loop(state);
}
void BM_OpenClose_WithObject(benchmark::State& state) {
    if (load_object(state)) open_close_loop(state);
}

// Registration order is run order: every baseline before the object is loaded.
BENCHMARK(BM_Connect_WithoutObject);
BENCHMARK(BM_ForkExit_WithoutObject);
BENCHMARK(BM_OpenClose_WithoutObject);
BENCHMARK(BM_Connect_WithObject);
BENCHMARK(BM_ForkExit_WithObject);
BENCHMARK(BM_OpenClose_WithObject);

}  // namespace
