#pragma once
// Counting what a bound turned away, for a WARN line at most once a minute that carries the count
// of the occurrences since the last one (none is lost between two lines).
#include <atomic>
#include <cstdint>

namespace hv {

class CountedWarn {
public:
    static constexpr std::int64_t kIntervalSecs = 60;

    // Counts one; true (with `n` the count since the last WARN) when a WARN is due now.
    bool note(std::uint64_t& n);
    std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> total_{0};
    std::atomic<std::uint64_t> unlogged_{0};
    std::atomic<std::int64_t> warned_at_{-1};
};

}  // namespace hv
