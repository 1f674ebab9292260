#include "ipc/broadcast.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hv::ipc {

namespace asio = boost::asio;

namespace {

// A waiting receiver's wake-up: posts its completion to the receiver's own executor.
using Waiter = std::move_only_function<void()>;

void wake(std::vector<Waiter>& woken) {
    for (auto& w : woken) w();
}

}  // namespace

// Every member is guarded by `mu`. Wake-ups of waiting receivers are never run or destroyed while
// `mu` is held: dropping one may end a coroutine that owns a Receiver, whose destructor takes `mu`.
struct BroadcastRing::State {
    State(asio::any_io_executor ex, std::size_t cap) : executor(std::move(ex)), slots(cap ? cap : 1) {}

    asio::any_io_executor executor;
    mutable std::mutex mu;
    std::vector<Line> slots;  // the line with sequence number s sits at s % slots.size()
    std::uint64_t head = 0;   // sequence number of the next line
    std::size_t receivers = 0;
    std::vector<Waiter> waiters;
    bool wake_pending = false;  // a wake-up of `waiters` is already queued
    bool closed = false;

    // Runs on `executor`: hands every waiting receiver its wake-up on its own executor.
    void wake_all() {
        std::vector<Waiter> woken;
        {
            std::lock_guard lock(mu);
            woken.swap(waiters);
            wake_pending = false;
        }
        wake(woken);
    }
};

BroadcastRing::BroadcastRing(asio::any_io_executor executor, std::size_t capacity)
    : state_(std::make_shared<State>(std::move(executor), capacity)) {}

BroadcastRing::~BroadcastRing() { close(); }

bool BroadcastRing::send(Line line) {
    Line overwritten;
    bool post_wake = false;
    {
        std::lock_guard lock(state_->mu);
        if (state_->closed || state_->receivers == 0) return false;
        auto& slot = state_->slots[state_->head % state_->slots.size()];
        overwritten = std::exchange(slot, std::move(line));
        ++state_->head;
        if (!state_->waiters.empty() && !state_->wake_pending) {
            state_->wake_pending = true;
            post_wake = true;
        }
    }
    // One queued job per wake-up, whatever the number of receivers; the job itself runs elsewhere.
    if (post_wake) asio::post(state_->executor, [s = state_] { s->wake_all(); });
    return true;
}

BroadcastRing::Receiver BroadcastRing::subscribe() {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    return Receiver(state_, state_->head);
}

void BroadcastRing::close() {
    std::vector<Waiter> woken;
    {
        std::lock_guard lock(state_->mu);
        if (state_->closed) return;
        state_->closed = true;
        woken.swap(state_->waiters);
    }
    wake(woken);
}

std::size_t BroadcastRing::capacity() const { return state_->slots.size(); }

std::size_t BroadcastRing::receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
}

BroadcastRing::Receiver::Receiver(std::shared_ptr<State> state, std::uint64_t cursor)
    : state_(std::move(state)), cursor_(cursor) {}

BroadcastRing::Receiver::Receiver(Receiver&& o) noexcept
    : state_(std::move(o.state_)), cursor_(o.cursor_) {}

BroadcastRing::Receiver& BroadcastRing::Receiver::operator=(Receiver&& o) noexcept {
    if (this != &o) {
        Receiver gone(std::move(*this));
        state_ = std::move(o.state_);
        cursor_ = o.cursor_;
    }
    return *this;
}

BroadcastRing::Receiver::~Receiver() {
    if (!state_) return;
    std::vector<Line> released;
    {
        std::lock_guard lock(state_->mu);
        // The last receiver gone: nothing can read the held lines any more.
        if (--state_->receivers == 0) {
            released.resize(state_->slots.size());
            released.swap(state_->slots);
        }
    }
}

BroadcastRing::Item BroadcastRing::Receiver::try_recv() {
    std::lock_guard lock(state_->mu);
    const std::uint64_t head = state_->head;
    const std::uint64_t cap = state_->slots.size();
    if (cursor_ == head) {
        if (state_->closed) return Closed{};
        return Empty{};
    }
    if (head - cursor_ > cap) {
        const std::uint64_t oldest = head - cap;
        const std::uint64_t missed = oldest - cursor_;
        cursor_ = oldest;
        return Lagged{missed};
    }
    Line line = state_->slots[cursor_ % cap];
    ++cursor_;
    return line;
}

const asio::any_io_executor& BroadcastRing::Receiver::ring_executor() const { return state_->executor; }

void BroadcastRing::Receiver::add_waiter(std::move_only_function<void()> wake) {
    {
        std::lock_guard lock(state_->mu);
        if (!state_->closed && cursor_ == state_->head) {
            state_->waiters.push_back(std::move(wake));
            return;
        }
    }
    wake();
}

asio::awaitable<BroadcastRing::Item> BroadcastRing::Receiver::recv() {
    for (;;) {
        Item item = try_recv();
        if (!std::holds_alternative<Empty>(item)) co_return item;
        co_await async_wait(asio::use_awaitable);
    }
}

}  // namespace hv::ipc
