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
    explicit Waiter(asio::any_io_executor ex) : wake(std::move(ex), 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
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
        else if (waiter->granted) gate->leave_locked();
    }
};

ScanGate::Place& ScanGate::Place::operator=(Place&& o) noexcept {
    if (this != &o) {
        reset();
        gate_ = o.gate_;
        o.gate_ = nullptr;
    }
    return *this;
}

void ScanGate::Place::reset() {
    if (gate_) gate_->leave();
    gate_ = nullptr;
}

asio::awaitable<ScanGate::Place> ScanGate::enter() {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard lk(mu_);
        if (free_ > 0 && queue_.empty()) {
            --free_;
            co_return Place(this);
        }
        w = std::make_shared<Waiter>(ex);
        queue_.push_back(w);
    }
    Turn turn{this, w};
    co_await w->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    turn.taken = true;
    co_return Place(this);
}

void ScanGate::leave() {
    std::lock_guard lk(mu_);
    leave_locked();
}

void ScanGate::leave_locked() {
    while (!queue_.empty()) {
        std::shared_ptr<Waiter> w = std::move(queue_.front());
        queue_.pop_front();
        // A waiter on a runtime that is being torn down never resumes: the place goes on.
        if (w->context_stopped()) continue;
        w->granted = true;
        w->wake.try_send(boost::system::error_code{});
        return;
    }
    ++free_;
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
