#include "api/routes/scan_gate.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hv::api::routes {

namespace asio = boost::asio;

// One waiting request: its wake-up is a one-place channel, so a place handed over before the
// request has started waiting is not lost.
struct ScanGate::Waiter {
    Waiter(asio::any_io_executor ex, std::optional<std::uint64_t> k) : wake(std::move(ex), 1), key(k) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    std::optional<std::uint64_t> key;
    bool granted = false;  // under the gate's lock

    bool context_stopped() {
        const auto ex = wake.get_executor();
        const auto* io = ex.target<asio::io_context::executor_type>();
        return io && io->context().stopped();
    }
};

// Kept by a waiting request: if its task is dropped before it has taken the place, the turn is
// given up (still queued) or passed on (already granted).
struct ScanGate::Turn {
    ScanGate* gate;
    std::shared_ptr<Waiter> waiter;
    bool taken = false;
    ~Turn() {
        if (taken) return;
        std::lock_guard lk(gate->mu_);
        auto it = std::find(gate->queue_.begin(), gate->queue_.end(), waiter);
        if (it != gate->queue_.end()) gate->queue_.erase(it);
        else if (waiter->granted) gate->leave_locked(waiter->key);
    }
};

ScanGate::Place& ScanGate::Place::operator=(Place&& o) noexcept {
    if (this != &o) {
        reset();
        gate_ = o.gate_;
        key_ = o.key_;
        o.gate_ = nullptr;
    }
    return *this;
}

void ScanGate::Place::reset() {
    if (gate_) gate_->leave(key_);
    gate_ = nullptr;
}

bool ScanGate::can_take_locked(const std::optional<std::uint64_t>& key) const {
    return free_ > 0 && (!key || std::find(held_.begin(), held_.end(), *key) == held_.end());
}

void ScanGate::take_locked(const std::optional<std::uint64_t>& key) {
    --free_;
    if (key) held_.push_back(*key);
}

asio::awaitable<ScanGate::Place> ScanGate::enter(std::optional<std::uint64_t> key) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard lk(mu_);
        // A free place with waiters still queued is one none of them may take.
        if (can_take_locked(key)) {
            take_locked(key);
            co_return Place(this, key);
        }
        w = std::make_shared<Waiter>(ex, key);
        queue_.push_back(w);
    }
    Turn turn{this, w};
    co_await w->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    turn.taken = true;
    co_return Place(this, key);
}

void ScanGate::leave(const std::optional<std::uint64_t>& key) {
    std::lock_guard lk(mu_);
    leave_locked(key);
}

void ScanGate::leave_locked(const std::optional<std::uint64_t>& key) {
    ++free_;
    if (key) {
        auto it = std::find(held_.begin(), held_.end(), *key);
        if (it != held_.end()) held_.erase(it);
    }
    // The first waiters, in order, that may take a free place now.
    for (auto it = queue_.begin(); it != queue_.end() && free_ > 0;) {
        const std::shared_ptr<Waiter>& w = *it;
        // A waiter on a runtime that is being torn down never resumes: the place goes on.
        if (w->context_stopped()) {
            it = queue_.erase(it);
            continue;
        }
        if (!can_take_locked(w->key)) {
            ++it;
            continue;
        }
        take_locked(w->key);
        w->granted = true;
        w->wake.try_send(boost::system::error_code{});
        it = queue_.erase(it);
    }
}

std::size_t ScanGate::waiting() const {
    std::lock_guard lk(mu_);
    return queue_.size();
}

std::size_t ScanGate::free_places() const {
    std::lock_guard lk(mu_);
    return free_;
}

ScanGate& scan_gate() {
    static ScanGate gate(kConcurrentScans);
    return gate;
}

}  // namespace hv::api::routes
