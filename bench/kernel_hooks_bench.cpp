// Cost of the kernel object's hooks per system call: native connect() (cgroup programs on a
// kernel without BPF LSM, the LSM program where it runs) and fork+exit (the BTF tracepoints), and
// open+close (file_open; only meaningful where the LSM programs load, such as the qemu guest:
// `scripts/vm/run-in-guest.sh build-bench build-bench/bench/bench_kernel_hooks`). Each is
// measured first without the object and then with it loaded, enabled and this process a subject,
// so every call takes the full path and writes its record. open+close runs on a short path (its
// record from bpf_d_path) and on a 300-byte one (the walk's "…" form), with the object's
// base-name file_open twins first and then with the programs that record the path. Under TCG only
// the ratios count.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "kernel_object/object.hpp"

namespace {

using hv::test::FileOpenPrograms;

std::unique_ptr<hv::test::LoadedObject> g_object;
FileOpenPrograms g_file_open = FileOpenPrograms::FullPath;

// The object with these file_open programs (one object at a time: it replaces the other).
bool load_object(benchmark::State& state, FileOpenPrograms file_open = FileOpenPrograms::FullPath) {
    if (geteuid() != 0) {
        state.SkipWithError("loading BPF programs needs root");
        return false;
    }
    if (g_object && g_file_open != file_open) g_object.reset();
    if (!g_object) {
        g_file_open = file_open;
        g_object = std::make_unique<hv::test::LoadedObject>(file_open);
        if (!g_object->loaded()) {
            state.SkipWithError(("the object did not load: " + g_object->error()).c_str());
            return false;
        }
        g_object->set_config(1, 0, 1, 1);
        uint32_t zero = 0, none = 0;
        g_object->update("daemon_pid_map", &zero, &none);
        g_object->set_pid("agent_descendants", getpid());
    }
    std::string label = g_object->lsm_loaded() ? "object, LSM programs loaded" : "object, without LSM programs";
    if (file_open == FileOpenPrograms::BaseName) label += ", base-name file_open";
    state.SetLabel(label);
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

// Arg 0: a short path; 1: a 300-byte one in a 200-byte directory.
void open_close_loop(benchmark::State& state) {
    char dir[] = "/tmp/hv-bench-open-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string path = std::string(dir) + "/f";
    if (state.range(0) == 1) {
        std::string deep = std::string(dir) + "/" + std::string(200, 'd');
        std::filesystem::create_directory(deep);
        path = deep + "/" + std::string(300 - deep.size() - 1, 'f');
    }
    close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    uint64_t i = 0;
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        close(fd);
        drain(++i);
    }
    std::filesystem::remove_all(dir);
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
void BM_OpenClose_WithBaseNameObject(benchmark::State& state) {
    if (load_object(state, FileOpenPrograms::BaseName)) open_close_loop(state);
}
void BM_OpenClose_WithObject(benchmark::State& state) {
    if (load_object(state)) open_close_loop(state);
}

// Registration order is run order: every baseline before the object is loaded, the base-name
// object before the one that records paths.
BENCHMARK(BM_Connect_WithoutObject);
BENCHMARK(BM_ForkExit_WithoutObject);
BENCHMARK(BM_OpenClose_WithoutObject)->Arg(0)->Arg(1);
BENCHMARK(BM_OpenClose_WithBaseNameObject)->Arg(0)->Arg(1);
BENCHMARK(BM_Connect_WithObject);
BENCHMARK(BM_ForkExit_WithObject);
BENCHMARK(BM_OpenClose_WithObject)->Arg(0)->Arg(1);

}  // namespace
