#pragma once
// A few threads of their own for work that an outsider can drive, so that a flood of it never
// holds up the daemon's shared blocking pool (the HTTP API's work among it). At most
// `max_waiting` jobs are queued or running at once; beyond that a job is refused, and the caller
// drops it and counts it. Jobs submitted for a key (who asked) hold at most a quarter of the
// places per key, so that one asker cannot keep the queue full for everyone else.
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class thread_pool;
}

namespace hv {

class BoundedPool {
public:
    BoundedPool(std::size_t threads, std::size_t max_waiting);
    // Waits for the jobs that run; queued ones are dropped.
    ~BoundedPool();
    BoundedPool(const BoundedPool&) = delete;
    BoundedPool& operator=(const BoundedPool&) = delete;

    // Runs `job` on one of the threads; false, and nothing runs, when `max_waiting` jobs are
    // queued or running already.
    bool submit(std::function<void()> job);
    // The same, refused too when `key` has max_waiting / 4 jobs (at least 1) queued or running.
    bool submit(std::uint32_t key, std::function<void()> job);
    std::size_t per_key() const { return per_key_; }
    // Jobs queued or running now.
    std::size_t waiting() const { return waiting_->load(); }
    std::size_t max_waiting() const { return max_waiting_; }

private:
    struct Keys;
    std::size_t max_waiting_;
    std::size_t per_key_;
    std::shared_ptr<Keys> keys_;
    // Shared with the jobs, which may end after this object (their count is then of no interest).
    std::shared_ptr<std::atomic<std::size_t>> waiting_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::unique_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace hv
