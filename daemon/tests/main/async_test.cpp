#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include <boost/asio/use_future.hpp>

#include "common/async.hpp"
#include "common/log.hpp"

using namespace hv;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Runs `task` on a fresh single-threaded io_context until it finishes.
template <class T>
T run_on(asio::io_context& io, async::Task<T> task) {
    std::future<T> f = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    io.restart();
    return f.get();
}

std::set<std::string> thread_names_of_this_process() {
    std::set<std::string> names;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string n;
            std::getline(in, n);
            names.insert(n);
        }
        ::closedir(d);
    }
    return names;
}

}  // namespace

TEST(Queue, TrySendTellsFullFromClosed) {
    asio::io_context io;
    auto [tx, rx] = async::make_queue<int>(io.get_executor(), 2);
    EXPECT_EQ(tx.try_send(1), async::TrySend::Sent);
    EXPECT_EQ(tx.try_send(2), async::TrySend::Sent);
    EXPECT_EQ(tx.try_send(3), async::TrySend::Full);
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(tx.try_send(4), async::TrySend::Sent);
    rx.close();
    EXPECT_EQ(tx.try_send(5), async::TrySend::Closed);
    EXPECT_TRUE(tx.is_closed());
}

TEST(Queue, DroppedReceiverClosesForSenders) {
    asio::io_context io;
    auto [tx, rx] = async::make_queue<int>(io.get_executor(), 4);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.try_send(1), async::TrySend::Closed);
    EXPECT_FALSE(run_on(io, tx.send(2)));
}

TEST(Queue, ReceiverDrainsWhatWasSentBeforeTheLastSenderWent) {
    asio::io_context io;
    auto [tx, rx] = async::make_queue<int>(io.get_executor(), 3);
    auto tx2 = tx;
    // Full when the senders go: the end marker does not fit, the items must still come out.
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(tx.try_send(i), async::TrySend::Sent);
    tx.reset();
    EXPECT_FALSE(rx.drained());  // tx2 is still there
    tx2.reset();
    auto got = run_on(io, [](async::Receiver<int>& r) -> async::Task<std::vector<int>> {
        std::vector<int> out;
        for (;;) {
            auto v = co_await r.receive();
            if (!v) break;
            out.push_back(*v);
        }
        co_return out;
    }(rx));
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(rx.drained());
}

TEST(Queue, WaitingReceiverEndsWhenTheLastSenderGoes) {
    auto rt = async::Runtime::build({.workers = 2, .blocking = 1});
    ASSERT_TRUE(rt);
    auto [tx, rx] = async::make_queue<std::string>((*rt)->executor(), 8);
    std::promise<std::vector<std::string>> done;
    auto fut = done.get_future();
    async::spawn(
        (*rt)->executor(),
        [](async::Receiver<std::string> r, std::promise<std::vector<std::string>> p) -> async::Task<void> {
            std::vector<std::string> seen;
            for (;;) {
                auto v = co_await r.receive();
                if (!v) break;
                seen.push_back(*v);
            }
            p.set_value(seen);
        }(std::move(rx), std::move(done)),
        "receiver");
    std::this_thread::sleep_for(20ms);  // let the receiver wait on an empty queue
    EXPECT_EQ(tx.try_send("a"), async::TrySend::Sent);
    {
        auto other = tx;
        EXPECT_EQ(other.try_send("b"), async::TrySend::Sent);
    }
    tx.reset();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fut.get(), (std::vector<std::string>{"a", "b"}));
}

TEST(Queue, WaitingSendWaitsForRoom) {
    auto rt = async::Runtime::build({.workers = 2, .blocking = 1});
    ASSERT_TRUE(rt);
    auto [tx, rx] = async::make_queue<int>((*rt)->executor(), 1);
    ASSERT_EQ(tx.try_send(1), async::TrySend::Sent);
    std::promise<bool> sent;
    auto fut = sent.get_future();
    async::spawn(
        (*rt)->executor(),
        [](async::Sender<int> s, std::promise<bool> p) -> async::Task<void> { p.set_value(co_await s.send(2)); }(
            tx, std::move(sent)),
        "sender");
    EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(rx.try_receive(), 1);
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(fut.get());
    EXPECT_EQ(rx.try_receive(), 2);
}

TEST(Spawn, AnEscapedExceptionIsLoggedAndEndsOnlyThatTask) {
    log::Capture cap(true);
    asio::io_context io;
    int after = 0;
    async::spawn(
        io.get_executor(), []() -> async::Task<void> {
            throw std::runtime_error("boom");
            co_return;
        }(),
        "faulty");
    async::spawn(io.get_executor(), [](int& n) -> async::Task<void> {
        n = 1;
        co_return;
    }(after), "healthy");
    io.run();
    EXPECT_EQ(after, 1);
    auto recs = cap.find("Background task failed");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, log::Level::Error);
    EXPECT_EQ(*recs[0].field("task"), "faulty");
    EXPECT_EQ(*recs[0].field("err"), "boom");
}

TEST(Runtime, EveryThreadIsNamedAndBlockingWorkRunsOffTheIoThreads) {
    auto rt = async::Runtime::build({.workers = 3, .blocking = 2});
    ASSERT_TRUE(rt);
    EXPECT_EQ((*rt)->worker_count(), 3u);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(thread_names_of_this_process().contains("halvorin-wk"));

    auto ids = asio::co_spawn(
                   (*rt)->executor(),
                   [&]() -> async::Task<std::pair<std::thread::id, std::thread::id>> {
                       auto io_thread = std::this_thread::get_id();
                       auto thread_id = [] { return std::this_thread::get_id(); };
                       auto pool_thread = co_await async::run_blocking((*rt)->blocking_executor(), thread_id);
                       co_return std::pair{io_thread, pool_thread};
                   },
                   asio::use_future)
                   .get();
    EXPECT_NE(ids.first, ids.second);
    char name[16] = {};
    // The calling (test) thread is not renamed.
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_STRNE(name, "halvorin-wk");
    EXPECT_TRUE((*rt)->shutdown(1s));
}

TEST(Runtime, ShutdownLeavesSuspendedTasksUnfinished) {
    auto rt = async::Runtime::build({.workers = 2, .blocking = 1});
    ASSERT_TRUE(rt);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    async::spawn(
        (*rt)->executor(),
        [](std::shared_ptr<std::atomic<bool>> f) -> async::Task<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, 1h);
            co_await t.async_wait(asio::use_awaitable);
            f->store(true);
        }(finished),
        "sleeper");
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE((*rt)->shutdown(1s));
    rt->reset();  // drops the task frame
    EXPECT_FALSE(finished->load());
    EXPECT_EQ(finished.use_count(), 1);
}

namespace {

async::Task<void> hold_sender_asleep(async::Sender<int> tx) {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

async::Task<void> wait_for_items(async::Receiver<int> rx) {
    for (;;) {
        auto item = co_await rx.receive();
        if (!item) break;
    }
}

}  // namespace

// A task that holds the last sender and a receiver waiting on the queue are both dropped at
// teardown, in whatever order Asio picks: the sender going last must not touch the channel.
TEST(Queue, LastSenderDroppedAtTeardownWhileTheReceiverWaits) {
    for (int round = 0; round < 20; ++round) {
        auto rt = async::Runtime::build({.workers = 2, .blocking = 1});
        ASSERT_TRUE(rt);
        auto [tx, rx] = async::make_queue<int>((*rt)->executor(), 4);
        async::spawn((*rt)->executor(), wait_for_items(std::move(rx)), "receiver");
        async::spawn((*rt)->executor(), hold_sender_asleep(std::move(tx)), "holder");
        std::this_thread::sleep_for(5ms);
        EXPECT_TRUE((*rt)->shutdown(1s));
        rt->reset();
    }
}

namespace {

// The calling thread's nice value.
int nice_of_this_thread() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

template <class F>
auto on(const async::Executor& ex, F f) {
    return asio::co_spawn(ex, [f]() -> async::Task<decltype(f())> { co_return f(); }, asio::use_future).get();
}

// Holds a timer of the main context while it waits on the latency context's queue.
async::Task<void> receive_holding_a_timer(async::Receiver<int> rx, async::Executor main) {
    asio::steady_timer t(main, 1h);
    for (;;) {
        auto item = co_await rx.receive();
        if (!item) break;
    }
}

}  // namespace

TEST(Runtime, WithoutLatencyWorkersTheLatencyExecutorIsTheMainOne) {
    auto rt = async::Runtime::build({.workers = 1, .blocking = 1});
    ASSERT_TRUE(rt);
    EXPECT_TRUE((*rt)->latency_executor() == (*rt)->executor());
    EXPECT_EQ((*rt)->worker_count(), 1u);
}

// The latency context's threads are its own and run ahead of the main workers: a nice value 5
// lower (lowered where the process may, else the main workers' raised).
TEST(Runtime, LatencyWorkersAreThreadsOfTheirOwnScheduledAhead) {
    const int base = nice_of_this_thread();
    auto rt = async::Runtime::build({.workers = 2, .blocking = 1, .latency_workers = 1});
    ASSERT_TRUE(rt);
    EXPECT_EQ((*rt)->worker_count(), 3u);
    EXPECT_FALSE((*rt)->latency_executor() == (*rt)->executor());
    auto id_and_nice = [] { return std::pair{std::this_thread::get_id(), nice_of_this_thread()}; };
    const auto latency = on((*rt)->latency_executor(), id_and_nice);
    const auto main = on((*rt)->executor(), id_and_nice);
    EXPECT_NE(latency.first, main.first);
    EXPECT_EQ(main.second - latency.second, 5);
    EXPECT_TRUE(latency.second == base - 5 || main.second == base + 5) << base;
    // The blocking pool keeps the process's value.
    auto pool_nice = [] { return nice_of_this_thread(); };
    EXPECT_EQ(on((*rt)->blocking_executor(), pool_nice), base);
    EXPECT_TRUE((*rt)->shutdown(1s));
}

// The latency context's threads ask for a 0.5 ms time slice; the main workers keep the default.
TEST(Runtime, LatencyWorkersAskForAShortTimeSlice) {
    auto rt = async::Runtime::build({.workers = 1, .blocking = 1, .latency_workers = 1});
    ASSERT_TRUE(rt);
    // sched_getattr's answer up to the slice (the kernel's sched_attr, whose header clashes with <sched.h>).
    struct {
        std::uint32_t size, policy;
        std::uint64_t flags;
        std::int32_t nice;
        std::uint32_t priority;
        std::uint64_t runtime, deadline, period;
    } attr{};
    auto slice = [&attr] {
        if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0u) != 0) return std::uint64_t{0};
        return attr.runtime;
    };
    const std::uint64_t latency = on((*rt)->latency_executor(), slice);
    const std::uint64_t main = on((*rt)->executor(), slice);
    EXPECT_TRUE((*rt)->shutdown(1s));
    if (main == 0) GTEST_SKIP() << "this kernel reports no time slice per thread";
    EXPECT_EQ(latency, 500'000u);
    EXPECT_NE(main, 500'000u);
}

// Tasks of both contexts hold objects of the other (a queue's last sender, a timer) at teardown.
TEST(Runtime, TasksHoldingObjectsOfTheOtherContextAreDroppedAtTeardown) {
    for (int round = 0; round < 10; ++round) {
        auto rt = async::Runtime::build({.workers = 1, .blocking = 1, .latency_workers = 1});
        ASSERT_TRUE(rt);
        auto [tx, rx] = async::make_queue<int>((*rt)->latency_executor(), 4);
        async::spawn((*rt)->latency_executor(), receive_holding_a_timer(std::move(rx), (*rt)->executor()), "receiver");
        async::spawn((*rt)->executor(), hold_sender_asleep(std::move(tx)), "holder");
        std::this_thread::sleep_for(5ms);
        EXPECT_TRUE((*rt)->shutdown(1s));
        rt->reset();
    }
}

// The socket server's context has a thread of its own: it answers while the latency context's
// thread is busy, and its tasks holding the other contexts' objects are dropped at teardown.
TEST(Runtime, TheSocketThreadAnswersWhileTheLatencyThreadIsBusy) {
    auto rt = async::Runtime::build({.workers = 1, .blocking = 1, .latency_workers = 1, .socket_thread = true});
    ASSERT_TRUE(rt);
    EXPECT_EQ((*rt)->worker_count(), 3u);
    EXPECT_FALSE((*rt)->socket_executor() == (*rt)->latency_executor());
    EXPECT_FALSE((*rt)->socket_executor() == (*rt)->executor());
    std::atomic<bool> release{false};
    auto busy = [&release] {
        while (!release.load()) std::this_thread::yield();
        return 0;
    };
    auto held = asio::co_spawn((*rt)->latency_executor(), [busy]() -> async::Task<int> { co_return busy(); },
                               asio::use_future);
    const auto t0 = std::chrono::steady_clock::now();
    auto quick = [] { return std::this_thread::get_id(); };
    const auto socket_thread = on((*rt)->socket_executor(), quick);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_NE(socket_thread, std::this_thread::get_id());
    release = true;
    held.get();
    auto [tx, rx] = async::make_queue<int>((*rt)->latency_executor(), 4);
    async::spawn((*rt)->socket_executor(), receive_holding_a_timer(std::move(rx), (*rt)->executor()), "receiver");
    async::spawn((*rt)->executor(), hold_sender_asleep(std::move(tx)), "holder");
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE((*rt)->shutdown(1s));
    rt->reset();
}

// Without a latency context there is no socket context either: both are the main executor.
TEST(Runtime, WithoutLatencyWorkersTheSocketExecutorIsTheMainOne) {
    auto rt = async::Runtime::build({.workers = 1, .blocking = 1, .socket_thread = true});
    ASSERT_TRUE(rt);
    EXPECT_TRUE((*rt)->socket_executor() == (*rt)->executor());
    EXPECT_EQ((*rt)->worker_count(), 1u);
}
