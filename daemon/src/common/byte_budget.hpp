#pragma once
// A bound on the bytes that peers make the daemon hold across all their connections (buffered
// request bodies, capture copies): a holder takes its bytes before it holds them and gives them
// back when it lets them go. Thread-safe; taking never waits.
#include <atomic>
#include <cstddef>

namespace hv {

class ByteBudget {
public:
    explicit ByteBudget(std::size_t total) : total_(total) {}
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    // Takes `n` bytes when they fit; false (nothing taken) otherwise.
    bool try_take(std::size_t n) {
        std::size_t now = held_.load(std::memory_order_relaxed);
        do {
            if (n > total_ - now) return false;
        } while (!held_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
        return true;
    }
    void give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    std::size_t total() const { return total_; }

private:
    const std::size_t total_;
    std::atomic<std::size_t> held_{0};
};

// Bytes taken from a budget, given back when this goes.
class BudgetHold {
public:
    BudgetHold() = default;
    BudgetHold(BudgetHold&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.bytes_ = 0; }
    BudgetHold& operator=(BudgetHold&& o) noexcept {
        if (this != &o) {
            reset();
            budget_ = o.budget_;
            bytes_ = o.bytes_;
            o.bytes_ = 0;
        }
        return *this;
    }
    BudgetHold(const BudgetHold&) = delete;
    BudgetHold& operator=(const BudgetHold&) = delete;
    ~BudgetHold() { reset(); }

    // Takes `n` more bytes of `budget` (the one this holds from, if any); false when they do not fit.
    bool take(ByteBudget& budget, std::size_t n) {
        if (budget_ && budget_ != &budget) return false;
        if (!budget.try_take(n)) return false;
        budget_ = &budget;
        bytes_ += n;
        return true;
    }
    void reset() {
        if (budget_ && bytes_) budget_->give(bytes_);
        bytes_ = 0;
    }
    std::size_t bytes() const { return bytes_; }

private:
    ByteBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace hv
