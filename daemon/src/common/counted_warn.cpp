#include "common/counted_warn.hpp"

#include <chrono>

namespace hv {

bool CountedWarn::note(std::uint64_t& n) {
    total_.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t pending = unlogged_.fetch_add(1) + 1;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::int64_t last = warned_at_.load();
    if (last >= 0 && now - last < kIntervalSecs) return false;
    if (!warned_at_.compare_exchange_strong(last, now)) return false;
    n = pending;
    unlogged_.fetch_sub(pending);
    return true;
}

}  // namespace hv
