#include "common/async.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>

#include "common/guarded.hpp"
#include "common/keep.hpp"
#include "common/log.hpp"
#include "common/panic.hpp"

namespace hv::async {

void name_this_thread(const char* name) {
    char buf[16] = {};
    for (std::size_t i = 0; name[i] && i < sizeof buf - 1; ++i) buf[i] = name[i];
    ::pthread_setname_np(::pthread_self(), buf);
}

namespace {

// How far the latency context's threads run ahead of the main workers, in nice levels.
constexpr int kLatencyNiceGap = 5;
constexpr int kReniceUnknown = 0;
constexpr int kReniceDone = 1;
constexpr int kReniceRefused = 2;

// The time slice a latency thread asks the scheduler for. A thread that asks for a shorter slice
// than the default (about 3 ms) gets an earlier deadline under the kernel's fair scheduler
// (EEVDF, Linux 6.6 on; honoured from 6.12), so when it wakes it runs ahead of the threads that
// are busy with longer work at the same nice value, without taking more than its share. Any user
// may ask; older kernels ignore it.
constexpr std::uint64_t kLatencySliceNanos = 500'000;

// The first fields of the kernel's sched_attr (its header clashes with <sched.h>): the layout of
// size 48 every kernel with sched_setattr takes.
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
};
static_assert(sizeof(SchedAttr) == 48);

// Asks for `slice` on the calling thread, keeping its policy (the default one) and nice value;
// false when the kernel refused.
bool request_slice_this_thread(std::uint64_t slice) {
    const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (nice == -1 && errno != 0) return false;
    SchedAttr attr{};
    attr.size = sizeof attr;
    attr.policy = SCHED_OTHER;
    attr.nice = nice;
    attr.runtime = slice;
    return ::syscall(SYS_sched_setattr, tid, &attr, 0u) == 0;
}

// Moves the calling thread's nice value by `delta`; false when refused (a lower value needs
// CAP_SYS_NICE or a matching RLIMIT_NICE).
bool renice_this_thread(int delta) {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);
    if (now == -1 && errno != 0) return false;
    return ::setpriority(PRIO_PROCESS, tid, now + delta) == 0;
}

}  // namespace

void spawn(const Executor& ex, Task<void> task, std::string name) {
    boost::asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
        if (!e) return;
        panic::report_task_panic(e);
        log::error("Background task failed", {{"task", name}, {"err", exception_text(e)}});
    });
}

Runtime::Runtime()
    : io_(std::make_unique<boost::asio::io_context>()),
      pool_(std::make_shared<boost::asio::thread_pool>(0)),
      blockers_state_(std::make_shared<Blockers>()) {}

Result<std::unique_ptr<Runtime>> Runtime::build(Options options) {
    std::size_t workers = options.workers;
    if (workers == 0) workers = std::thread::hardware_concurrency();
    if (workers == 0) workers = 1;
    std::size_t blocking = options.blocking;
    if (blocking == 0) blocking = std::max<std::size_t>(4, workers * 2);

    std::unique_ptr<Runtime> rt;
    try {
        rt.reset(new Runtime());
        rt->guard_.emplace(rt->io_->get_executor());
        // The latency threads get ahead of the main workers under a full processor: they take a
        // lower nice value where that is allowed (root), else the main workers take a higher one.
        int worker_delta = 0;
        std::vector<std::size_t> side_threads;
        if (options.latency_workers > 0) side_threads.push_back(options.latency_workers);
        if (options.latency_workers > 0 && options.socket_thread) side_threads.push_back(1);
        for (const std::size_t threads : side_threads) {
            SideContext& side = rt->side_io_.emplace_back();
            side.io = std::make_shared<LatencyContext>();
            side.guard.emplace(side.io->get_executor());
            for (std::size_t i = 0; i < threads; ++i) {
                std::atomic<int> reniced{kReniceUnknown};
                rt->start_worker(side.io.get(), -kLatencyNiceGap, &reniced);
                reniced.wait(kReniceUnknown);
                if (reniced.load() != kReniceDone) worker_delta = kLatencyNiceGap;
            }
        }
        for (std::size_t i = 0; i < workers; ++i) rt->start_worker(rt->io_.get(), worker_delta, nullptr);
        for (std::size_t i = 0; i < blocking; ++i) rt->start_blocker();
    } catch (const std::exception& e) {
        if (rt) rt->shutdown(std::chrono::seconds(5));
        return fail(Error(std::string("cannot start a runtime thread: ") + e.what()));
    }
    return rt;
}

void Runtime::start_worker(boost::asio::io_context* io, int nice_delta, std::atomic<int>* reniced) {
    // The latency context's threads also ask for a short time slice.
    const std::uint64_t slice = io == io_.get() ? 0 : kLatencySliceNanos;
    workers_.emplace_back([io, nice_delta, reniced, slice] {
        name_this_thread(kWorkerThreadName);
        panic::prepare_thread_for_signals();
        const bool ok = nice_delta == 0 || renice_this_thread(nice_delta);
        // After the nice value, which the request keeps; a refusal leaves the default slice.
        if (slice != 0) (void)request_slice_this_thread(slice);
        if (reniced) {
            reniced->store(ok ? kReniceDone : kReniceRefused);
            reniced->notify_one();
        }
        for (;;) {
            try {
                io->run();
                return;
            } catch (const std::exception& e) {
                // A completion handler threw outside any task; the thread goes back to work.
                log::error("Runtime handler failed", {{"err", e.what()}});
            } catch (...) {
                log::error("Runtime handler failed", {{"err", "unknown exception"}});
            }
        }
    });
}

void Runtime::start_blocker() {
    auto state = blockers_state_;
    {
        std::lock_guard lk(state->mu);
        ++state->running;
    }
    try {
        blockers_.emplace_back([state, pool = pool_] {
            name_this_thread(kWorkerThreadName);
            panic::prepare_thread_for_signals();
            // The pool's thread function ends the process when a job throws: jobs posted here
            // directly (not through run_blocking) go through guarded_job.
            pool->attach();
            std::lock_guard lk(state->mu);
            --state->running;
            state->cv.notify_all();
        });
    } catch (...) {
        std::lock_guard lk(state->mu);
        --state->running;
        throw;
    }
}

bool Runtime::shutdown(std::chrono::milliseconds grace) {
    std::lock_guard once(mu_);
    if (shut_down_) return clean_;
    shut_down_ = true;

    guard_.reset();
    io_->stop();
    for (auto& side : side_io_) {
        side.guard.reset();
        side.io->stop();
    }
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    pool_->stop();
    bool all = false;
    {
        std::unique_lock lk(blockers_state_->mu);
        all = blockers_state_->cv.wait_for(lk, grace, [this] { return blockers_state_->running == 0; });
    }
    for (auto& t : blockers_) {
        if (!t.joinable()) continue;
        if (all)
            t.join();
        else
            t.detach();  // the thread holds the pool and the counter itself
    }
    clean_ = all;
    return all;
}

Runtime::~Runtime() {
    if (!shutdown(std::chrono::seconds(5))) {
        // A blocking job may still complete into an io_context: never free either.
        keep_until_exit(std::shared_ptr<boost::asio::io_context>(io_.release()));
        for (auto& side : side_io_) keep_until_exit(std::move(side.io));
        return;
    }
    if (side_io_.empty()) return;
    // Tasks of every context hold objects bound to the others (a queue's sender, a socket, a
    // timer). The side contexts' tasks are dropped first, while the main context still exists;
    // the main context's then (after the blocking pool, as without side contexts), while the side
    // contexts' services, though shut down, still exist for the objects they drop; the side
    // contexts themselves go last.
    for (auto& side : side_io_) side.io->shutdown();
    pool_.reset();
    io_.reset();
    side_io_.clear();
}

}  // namespace hv::async
