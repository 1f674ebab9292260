#pragma once
// The daemon's asynchronous runtime and the pieces every task uses.
//
//   auto rt = hv::async::Runtime::build();            // one "halvorin-wk" thread per core
//   auto [tx, rx] = hv::async::make_queue<Item>(rt->executor(), 256);
//   hv::async::spawn(rt->executor(), consume(std::move(rx)), "consumer");
//   if (tx.try_send(item) == hv::async::TrySend::Full) { ... }
//
// A task is a coroutine returning `Task<void>`; `spawn` starts it and logs an exception that
// escapes it, so a fault ends that task only. Blocking work (libcurl, waitpid, big reads, store
// scans) goes to the runtime's blocking pool through `run_blocking`, never onto the I/O threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"

namespace hv::async {

using Executor = boost::asio::any_io_executor;
template <class T = void>
using Task = boost::asio::awaitable<T>;

// The name of every thread the runtime creates.
inline constexpr const char* kWorkerThreadName = "halvorin-wk";

// ---------------------------------------------------------------------------------------------
// Bounded queue with any number of senders and one receiver.
//
// The queue counts as closed for sending once its receiver is gone, and as closed for receiving
// once every sender is gone and what they sent has been received ("closed and drained"): the
// receiver's loop then ends:
//
//   for (;;) {
//       auto item = co_await rx.receive();
//       if (!item) break;   // closed and drained
//       ...
//   }
//
// (Keep the co_await out of a loop condition: g++ 12 miscompiles some of those.)

enum class TrySend {
    Sent,
    Full,    // every place is taken; the item was not queued
    Closed,  // the receiver is gone; the item was not queued
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct QueueState {
    // An empty optional is the end marker, sent once when the last sender goes.
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

    QueueState(Executor ex, std::size_t cap) : channel(std::move(ex), cap), capacity(cap) {}

    void add_sender() { senders.fetch_add(1, std::memory_order_relaxed); }
    void drop_sender() {
        if (senders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        sending_done.store(true, std::memory_order_release);
        // Nobody left to wake, or the runtime is being torn down: the channel is not touched. (At
        // teardown Asio abandons a receiver's pending wait but leaves the channel in its waiting
        // state, so a send would complete an operation that no longer exists.)
        if (receiver_gone.load(std::memory_order_acquire) || context_stopped()) return;
        // When the buffer is full the marker does not fit; the receiver is then not waiting and
        // will see `sending_done` once it has drained the buffer.
        channel.try_send(boost::system::error_code{}, std::optional<T>{});
    }

    bool context_stopped() {
        const auto ex = channel.get_executor();
        const auto* io = ex.template target<boost::asio::io_context::executor_type>();
        return io && io->context().stopped();
    }

    Channel channel;
    std::size_t capacity;
    std::atomic<std::size_t> senders{0};
    std::atomic<bool> sending_done{false};
    std::atomic<bool> receiver_gone{false};
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : state_(o.state_) {
        if (state_) state_->add_sender();
    }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Queues the item if there is room, without waiting.
    TrySend try_send(T item) const {
        if (!state_ || state_->receiver_gone.load(std::memory_order_acquire)) return TrySend::Closed;
        if (state_->channel.try_send(boost::system::error_code{}, std::optional<T>(std::move(item))))
            return TrySend::Sent;
        return state_->channel.is_open() && !state_->receiver_gone.load(std::memory_order_acquire) ? TrySend::Full
                                                                                                  : TrySend::Closed;
    }

    // Queues the item, waiting for room. False when the receiver is gone.
    Task<bool> send(T item) const { return send_on(state_, std::move(item)); }

    bool is_closed() const { return !state_ || state_->receiver_gone.load(std::memory_order_acquire); }
    std::size_t capacity() const { return state_ ? state_->capacity : 0; }
    explicit operator bool() const { return state_ != nullptr; }

    // Gives up this sender (the queue closes for receiving when it was the last one).
    void reset() {
        if (auto s = std::move(state_)) s->drop_sender();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue(Executor ex, std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) { state_->add_sender(); }

    // Holds its own reference, so the sender itself need not outlive the wait.
    static Task<bool> send_on(std::shared_ptr<detail::QueueState<T>> s, T item) {
        if (!s || s->receiver_gone.load(std::memory_order_acquire)) co_return false;
        auto [ec] = co_await s->channel.async_send(boost::system::error_code{}, std::optional<T>(std::move(item)),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return !ec;
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), ended_(o.ended_) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            state_ = std::move(o.state_);
            ended_ = o.ended_;
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next item, waiting for one; none once the queue is closed and drained.
    Task<std::optional<T>> receive() {
        for (;;) {
            if (!state_ || ended_) co_return std::nullopt;
            if (auto got = take_now()) co_return got;
            if (ended_) co_return std::nullopt;
            auto [ec, item] = co_await state_->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) {
                // Cancelled or closed: nothing more can come.
                ended_ = true;
                co_return std::nullopt;
            }
            if (!item) {
                ended_ = true;
                co_return std::nullopt;
            }
            co_return std::move(item);
        }
    }

    // The next item if one is waiting; none otherwise (see `drained`).
    std::optional<T> try_receive() {
        if (!state_ || ended_) return std::nullopt;
        return take_now();
    }

    // True once every sender is gone and every item they sent has been received.
    bool drained() const { return !state_ || ended_; }

    // Closes the queue from the receiving side: senders see Closed from now on.
    void close() {
        if (auto s = std::move(state_)) {
            s->receiver_gone.store(true, std::memory_order_release);
            s->channel.close();
        }
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue(Executor ex, std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}

    // One buffered item, or none; marks the end when the marker is met or nothing is left to come.
    std::optional<T> take_now() {
        std::optional<T> out;
        bool got = false;
        bool marker = false;
        state_->channel.try_receive([&](boost::system::error_code ec, std::optional<T> item) {
            got = true;
            if (ec || !item)
                marker = true;
            else
                out = std::move(item);
        });
        if (got && marker) ended_ = true;
        if (!got && state_->sending_done.load(std::memory_order_acquire)) {
            // The marker did not fit when the last sender went; a second look catches an item that
            // was still being handed over.
            state_->channel.try_receive([&](boost::system::error_code ec, std::optional<T> item) {
                got = true;
                if (!ec && item) out = std::move(item);
            });
            if (!out) ended_ = true;
        }
        return out;
    }

    std::shared_ptr<detail::QueueState<T>> state_;
    bool ended_ = false;
};

// A queue with room for `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(Executor ex, std::size_t capacity) {
    auto s = std::make_shared<detail::QueueState<T>>(std::move(ex), capacity == 0 ? 1 : capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------
// Tasks

// Starts `task` on `ex`. When an exception escapes it, ERROR "Background task failed" is logged
// with the fields `task` (the name) and `err`; nothing else is affected.
void spawn(const Executor& ex, Task<void> task, std::string name);

namespace detail {
template <class F>
struct BlockingCall {
    F f;
    Task<std::invoke_result_t<F&>> operator()() { co_return f(); }
};
}  // namespace detail

// Runs `f` on the blocking pool `pool` and resumes the caller on its own executor with the result
// (an exception thrown by `f` is rethrown to the caller).
//
// g++ 12 destroys a lambda that is created inside a co_await expression twice (a shared_ptr it
// captured loses two references, and what it pointed to is freed while still in use). So never
// write `co_await run_blocking(pool, [x] { ... })`: name the lambda first.
//     auto work = [x] { return read(x); };
//     auto r = co_await run_blocking(pool, std::move(work));
template <class F>
auto run_blocking(const Executor& pool, F f) -> Task<std::invoke_result_t<F&>> {
    detail::BlockingCall<F> call{std::move(f)};
    co_return co_await boost::asio::co_spawn(pool, std::move(call), boost::asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------------
// Runtime: one io_context run by one thread per core, and a separate pool for blocking work; on
// request a second, small io_context for latency-bound work. Every thread is named "halvorin-wk".

class Runtime {
public:
    struct Options {
        std::size_t workers = 0;   // 0: one per processor core
        std::size_t blocking = 0;  // 0: twice the workers, at least 4
        // Threads of a second io_context for latency-bound work (see latency_executor()); 0: none.
        std::size_t latency_workers = 0;
        // A third io_context, with one thread of its own, for the local socket server (see
        // socket_executor()).
        bool socket_thread = false;
    };

    static Result<std::unique_ptr<Runtime>> build() { return build(Options{}); }
    static Result<std::unique_ptr<Runtime>> build(Options options);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    boost::asio::io_context& io() { return *io_; }
    Executor executor() { return io_->get_executor(); }
    // A second io_context with threads of its own, for work whose latency must not depend on how
    // busy executor() is (however many clients load it); executor() when built without one. Its
    // work shares no queue with executor()'s, and its threads are scheduled ahead of executor()'s
    // (a nice level 5 lower), so keep it small and never block on it either.
    Executor latency_executor() {
        return side_io_.empty() ? executor() : Executor(side_io_.front().io->get_executor());
    }
    // The socket server's context: like latency_executor(), but apart from it too, so that the
    // socket's clients and its broadcast to subscribers go on while the latency work is busy;
    // latency_executor() when built without one.
    Executor socket_executor() {
        return side_io_.size() < 2 ? latency_executor() : Executor(side_io_[1].io->get_executor());
    }
    // The blocking pool, shared with components that take one.
    const std::shared_ptr<boost::asio::thread_pool>& blocking_pool() const { return pool_; }
    Executor blocking_executor() const { return pool_->get_executor(); }
    std::size_t worker_count() const { return workers_.size(); }

    // Stops the I/O threads (every task stays where it was suspended) and the blocking pool, and
    // waits up to `grace` for blocking jobs in progress. True when every thread has ended; then the
    // tasks can be dropped by destroying the runtime. False: a blocking job is still running; the
    // runtime then keeps its io_context alive for ever (the job may still complete into it), and
    // the process should exit without waiting for it.
    bool shutdown(std::chrono::milliseconds grace);

private:
    struct Blockers {
        std::mutex mu;
        std::condition_variable cv;
        std::size_t running = 0;
    };

    Runtime();
    // An io_context whose services (and so the tasks suspended in it) can be shut down apart from
    // its destruction.
    struct LatencyContext : boost::asio::io_context {
        using boost::asio::io_context::shutdown;
    };

    // `nice_delta`: the thread's nice value moves by this much; `reniced`, when given, learns
    // whether it did (see async.cpp).
    void start_worker(boost::asio::io_context* io, int nice_delta, std::atomic<int>* reniced);
    void start_blocker();

    std::unique_ptr<boost::asio::io_context> io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    // Declared after io_, so destroyed before it (see ~Runtime).
    struct SideContext {
        std::shared_ptr<LatencyContext> io;
        std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    };
    // The latency context first, then the socket server's (Options).
    std::vector<SideContext> side_io_;
    std::shared_ptr<boost::asio::thread_pool> pool_;
    std::shared_ptr<Blockers> blockers_state_;
    std::vector<std::thread> workers_;
    std::vector<std::thread> blockers_;
    std::mutex mu_;
    bool shut_down_ = false;
    bool clean_ = true;
};

// Names the calling thread (at most 15 bytes are kept).
void name_this_thread(const char* name);

}  // namespace hv::async
