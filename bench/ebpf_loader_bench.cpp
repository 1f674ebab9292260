// ebpf_loader start-up (object load with each program's outcome learnt first, attaches, map
// seeding, the hand-over; the object is released again at the end of each iteration) against the
// baseline: a raw libbpf open + load + attach of the same programs that the kernel accepts (on a
// kernel that refuses LSM programs: the tracepoints and the cgroup programs), in the same run.
// Needs root. In the qemu guest all 18 programs load:
//   scripts/vm/run-in-guest.sh build-bench build-bench/bench/bench_ebpf_loader
#include <benchmark/benchmark.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/cgroup.hpp"
#include "common/log.hpp"
#include "ebpf_loader/attach_report.hpp"
#include "ebpf_loader/startup.hpp"

namespace {

using namespace hv;

int quiet(libbpf_print_level, const char*, va_list) { return 0; }

bool ready(benchmark::State& state) {
    if (geteuid() != 0) {
        state.SkipWithError("loading BPF programs needs root");
        return false;
    }
    setenv("HALVORIN_BPF_PATH", HV_BPF_OBJECT, 1);
    log::set_filter("off");
    return true;
}

// The programs a loader start attached on this kernel (learnt once).
const std::set<std::string>& accepted() {
    static std::set<std::string> names = [] {
        boost::asio::io_context io;
        auto [tx, rx] = async::make_queue<ebpf_loader::DriverMessage>(io.get_executor(), 4);
        auto backend = ebpf_loader::libbpf_backend();
        auto started = ebpf_loader::start_with(*backend, io.get_executor(), tx, nullptr);
        std::set<std::string> out;
        if (started) {
            auto report = ebpf_loader::attach_report();
            out.insert(report.attached.begin(), report.attached.end());
        }
        return out;
    }();
    return names;
}

void BM_LoaderStart(benchmark::State& state) {
    if (!ready(state)) return;
    boost::asio::io_context io;
    for (auto _ : state) {
        auto [tx, rx] = async::make_queue<ebpf_loader::DriverMessage>(io.get_executor(), 4);
        auto backend = ebpf_loader::libbpf_backend();
        auto started = ebpf_loader::start_with(*backend, io.get_executor(), tx, nullptr);
        if (!started) {
            state.SkipWithError(started.error().to_string().c_str());
            return;
        }
        started->kernel.reset();
    }
    auto report = ebpf_loader::attach_report();
    state.SetLabel(std::to_string(report.attached.size()) + " attached, " + std::to_string(report.refused.size()) +
                   " refused");
}

void BM_RawLibbpfOpenLoadAttach(benchmark::State& state) {
    if (!ready(state)) return;
    const auto& names = accepted();
    if (names.empty()) {
        state.SkipWithError("the loader attached nothing on this kernel");
        return;
    }
    libbpf_set_print(quiet);
    auto mount = cgroup::cgroup2_mount();
    for (auto _ : state) {
        bpf_object* obj = bpf_object__open_file(HV_BPF_OBJECT, nullptr);
        bpf_program* p;
        bpf_object__for_each_program(p, obj) bpf_program__set_autoload(p, names.count(bpf_program__name(p)) > 0);
        if (bpf_object__load(obj) != 0) {
            state.SkipWithError("raw load failed");
            bpf_object__close(obj);
            return;
        }
        int cg = mount ? open(mount->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        std::vector<bpf_link*> links;
        bpf_object__for_each_program(p, obj) {
            if (!bpf_program__autoload(p)) continue;
            bpf_link* l = bpf_program__type(p) == BPF_PROG_TYPE_CGROUP_SOCK_ADDR ? bpf_program__attach_cgroup(p, cg)
                                                                                  : bpf_program__attach(p);
            if (l) links.push_back(l);
        }
        if (cg >= 0) close(cg);
        for (auto* l : links) bpf_link__destroy(l);
        bpf_object__close(obj);
    }
    state.SetLabel(std::to_string(names.size()) + " programs");
}

BENCHMARK(BM_RawLibbpfOpenLoadAttach)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoaderStart)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
