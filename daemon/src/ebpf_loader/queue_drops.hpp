#pragma once
// Kernel records lost to a full kernel_event_queue: counted where they are offered (the poll
// task's drains, the test feed), warned of at most once per 10 s with the number dropped since
// the last warning, and read by the health report while they happen. One count per process; any
// thread.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace hv::ebpf_loader {

inline constexpr std::string_view kKernelQueueFull = "Kernel event queue full \u2014 events dropped";
inline constexpr std::chrono::seconds kQueueFullWarnEvery{10};

class KernelQueueDrops {
public:
    using Time = std::chrono::steady_clock::time_point;

    void add(uint64_t n = 1) { total_.fetch_add(n, std::memory_order_relaxed); }
    uint64_t total() const { return total_.load(std::memory_order_relaxed); }

    // Called about once a second: WARN "Kernel event queue full — events dropped" with `dropped`
    // (since the last WARN) and `total` when records were dropped since and the last WARN is
    // kQueueFullWarnEvery old; and the second's total is kept for recent().
    void tick(Time now);
    // Records dropped over the last kQueueFullWarnEvery (from the oldest tick within it).
    uint64_t recent() const;

private:
    std::atomic<uint64_t> total_{0};
    mutable std::mutex mu_;
    uint64_t warned_total_ = 0;
    bool warned_ = false;
    Time warned_at_{};
    // The totals of the last ticks, one a second, oldest overwritten first.
    std::array<uint64_t, kQueueFullWarnEvery.count()> seconds_{};
    size_t next_ = 0;
    size_t ticks_ = 0;
};

// The process's count.
KernelQueueDrops& kernel_queue_drops();

}  // namespace hv::ebpf_loader
