#pragma once
// Writes records into the rings of a live kernel object through a test-only BPF object that
// shares its `events` and `send_events` maps (needs root). Used by the loader's tests on the host
// kernel, where no LSM hook writes sends, and by the poll benchmark to fill the ring.
#include <cstdint>
#include <string>

#include "ebpf_loader/bpf/records.h"

struct bpf_object;

namespace hv::test {

class RingInjector {
public:
    // `object_path`: the built injector object; the two descriptors are the live maps' (-1 to
    // give that ring a map of its own).
    RingInjector(const std::string& object_path, int events_fd, int send_events_fd);
    ~RingInjector();
    RingInjector(const RingInjector&) = delete;
    RingInjector& operator=(const RingInjector&) = delete;

    // Empty once loaded; otherwise what failed.
    const std::string& error() const { return error_; }

    // 0, or the program's (negative) answer or the run's errno.
    int send(const hv_send_event& record);
    int event(const hv_kernel_event& record);
    // `times` copies of a fixed event record (type 1, pid 4242) in one run.
    int events(uint32_t times);

private:
    int run(int prog_fd, const void* ctx, uint32_t ctx_size, uint32_t repeat);
    bpf_object* obj_ = nullptr;
    int send_fd_ = -1, event_fd_ = -1, repeat_fd_ = -1;
    std::string error_;
};

// A new descriptor (the caller closes it) of the newest BPF map with that name that process `pid`
// holds; -1 when none.
int held_map_of(int pid, const std::string& name);

// A descriptor this process holds of a BPF map with that name: of the newest such map (highest
// id) when there are several; -1 when none.
int newest_held_map(const std::string& name);

}  // namespace hv::test
