#include "ipc/broadcast.hpp"

#include <atomic>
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

// Senders take `send_mu` only among themselves; receivers read the slots without any lock:
// a sender first raises `reserved`, then replaces the slot, then raises `head`, so a receiver that
// loaded a slot and then sees `reserved` far enough ahead knows the slot may have been replaced.
// Sleeping receivers are kept in `waiters` under `wait_mu`; a sender never takes that lock, it
// only queues one wake-up job (`wake_pending`) when `has_waiters` is set. Wake-ups are never run
// or destroyed while `wait_mu` is held: dropping one may end a coroutine that owns a Receiver.
struct BroadcastRing::State {
    State(asio::any_io_executor ex, std::size_t cap) : executor(std::move(ex)), slots(cap ? cap : 1) {}

    // Each on a cache line of its own, so that a receiver reading one slot does not slow the
    // sender writing the next, and what receivers write does not share a line with what senders write.
    struct alignas(64) Slot {
        std::atomic<Line> line;
    };

    asio::any_io_executor executor;
    std::vector<Slot> slots;  // the line with sequence number s sits at s % slots.size()

    alignas(64) std::atomic<std::uint64_t> reserved{0};  // one past the newest line being or having been written
    std::atomic<std::uint64_t> head{0};                  // one past the newest line written

    alignas(64) std::atomic<std::size_t> receivers{0};
    std::atomic<bool> closed{false};
    std::mutex send_mu;  // orders senders; also subscribing and the last receiver's leaving

    alignas(64) std::mutex wait_mu;
    std::vector<Waiter> waiters;
    std::atomic<bool> has_waiters{false};
    std::atomic<bool> wake_pending{false};  // a wake_all() job is queued

    // Runs on `executor`: hands every sleeping receiver its wake-up on its own executor.
    void wake_all() {
        std::vector<Waiter> woken;
        {
            std::lock_guard lock(wait_mu);
            wake_pending.store(false);  // before taking the list: a later sender queues a new job
            woken.swap(waiters);
            has_waiters.store(false);
        }
        wake(woken);
    }
};

BroadcastRing::BroadcastRing(asio::any_io_executor executor, std::size_t capacity)
    : state_(std::make_shared<State>(std::move(executor), capacity)) {}

BroadcastRing::~BroadcastRing() { close(); }

bool BroadcastRing::send(Line line) {
    State& st = *state_;
    if (st.closed.load() || st.receivers.load() == 0) return false;
    Line overwritten;
    {
        std::lock_guard lock(st.send_mu);
        const std::uint64_t seq = st.head.load(std::memory_order_relaxed);
        st.reserved.store(seq + 1);
        overwritten = st.slots[seq % st.slots.size()].line.exchange(std::move(line));
        st.head.store(seq + 1);
    }
    // At most one queued job per wake-up, whatever the number of receivers; it runs elsewhere.
    if (st.has_waiters.load() && !st.wake_pending.exchange(true)) {
        asio::post(st.executor, [s = state_] { s->wake_all(); });
    }
    return true;
}

BroadcastRing::Receiver BroadcastRing::subscribe() {
    std::lock_guard lock(state_->send_mu);
    state_->receivers.fetch_add(1);
    return Receiver(state_, state_->head.load());
}

void BroadcastRing::close() {
    state_->closed.store(true);
    std::vector<Waiter> woken;
    {
        std::lock_guard lock(state_->wait_mu);
        woken.swap(state_->waiters);
        state_->has_waiters.store(false);
    }
    wake(woken);
}

std::size_t BroadcastRing::capacity() const { return state_->slots.size(); }

std::size_t BroadcastRing::receiver_count() const { return state_->receivers.load(); }

BroadcastRing::Receiver::Receiver(std::shared_ptr<State> state, std::uint64_t cursor)
    : state_(std::move(state)), cursor_(cursor) {}

BroadcastRing::Receiver::Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), cursor_(o.cursor_) {}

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
        std::lock_guard lock(state_->send_mu);
        // The last receiver gone: nothing can read the held lines any more.
        if (state_->receivers.fetch_sub(1) == 1) {
            released.reserve(state_->slots.size());
            for (auto& slot : state_->slots) released.push_back(slot.line.exchange(nullptr));
        }
    }
}

BroadcastRing::Item BroadcastRing::Receiver::try_recv() {
    State& st = *state_;
    const std::uint64_t cap = st.slots.size();
    const std::uint64_t head = st.head.load();
    if (cursor_ == head) {
        if (st.closed.load()) return Closed{};
        return Empty{};
    }
    auto lagged = [&](std::uint64_t newest_end) -> Item {
        const std::uint64_t oldest = newest_end - cap;
        const std::uint64_t missed = oldest - cursor_;
        cursor_ = oldest;
        return Lagged{missed};
    };
    if (head - cursor_ > cap) return lagged(head);
    Line line = st.slots[cursor_ % cap].line.load();
    // A sender that began replacing this slot raised `reserved` first.
    if (const std::uint64_t reserved = st.reserved.load(); reserved - cursor_ > cap) return lagged(reserved);
    ++cursor_;
    return line;
}

const asio::any_io_executor& BroadcastRing::Receiver::ring_executor() const { return state_->executor; }

void BroadcastRing::Receiver::add_waiter(std::move_only_function<void()> wake_up) {
    State& st = *state_;
    {
        std::lock_guard lock(st.wait_mu);
        // Announce the sleeper before the last look at `head`: a sender raises `head` before it
        // looks at `has_waiters`, so one of the two sees the other.
        st.has_waiters.store(true);
        if (!st.closed.load() && cursor_ == st.head.load()) {
            st.waiters.push_back(std::move(wake_up));
            return;
        }
        st.has_waiters.store(!st.waiters.empty());
    }
    wake_up();
}

asio::awaitable<BroadcastRing::Item> BroadcastRing::Receiver::recv() {
    for (;;) {
        Item item = try_recv();
        if (!std::holds_alternative<Empty>(item)) co_return item;
        co_await async_wait(asio::use_awaitable);
    }
}

}  // namespace hv::ipc
