#include "ebpf_loader/queue_drops.hpp"

#include "common/log.hpp"

namespace hv::ebpf_loader {

void KernelQueueDrops::tick(Time now) {
    const uint64_t total = this->total();
    uint64_t dropped = 0;
    {
        std::lock_guard lock(mu_);
        seconds_[next_] = total;
        next_ = (next_ + 1) % seconds_.size();
        if (ticks_ < seconds_.size()) ++ticks_;
        if (total > warned_total_ && (!warned_ || now - warned_at_ >= kQueueFullWarnEvery)) {
            dropped = total - warned_total_;
            warned_total_ = total;
            warned_ = true;
            warned_at_ = now;
        }
    }
    if (dropped > 0) log::warn(kKernelQueueFull, {{"dropped", dropped}, {"total", total}});
}

uint64_t KernelQueueDrops::recent() const {
    const uint64_t total = this->total();
    std::lock_guard lock(mu_);
    if (ticks_ == 0) return total;
    // The oldest kept tick: the slot written next once every slot is taken, else the first one.
    const uint64_t oldest = ticks_ < seconds_.size() ? seconds_[0] : seconds_[next_];
    return total - oldest;
}

KernelQueueDrops& kernel_queue_drops() {
    static KernelQueueDrops drops;
    return drops;
}

}  // namespace hv::ebpf_loader
