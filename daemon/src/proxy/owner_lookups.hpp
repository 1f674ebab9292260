#pragma once
// The forward proxy's socket-owner lookups on threads of their own: each reads /proc, which takes
// milliseconds on a machine with many processes, so a flood of tunnels must not hold up the
// daemon's shared blocking pool (the HTTP API's work among it). At most `max_waiting` lookups are
// queued or running at once; beyond that a lookup is refused and its tunnel goes unattributed.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class thread_pool;
}

namespace hv::forward_proxy {

class OwnerLookups {
public:
    OwnerLookups(std::size_t threads, std::size_t max_waiting);
    // Waits for the lookup that runs; queued ones are dropped.
    ~OwnerLookups();
    OwnerLookups(const OwnerLookups&) = delete;
    OwnerLookups& operator=(const OwnerLookups&) = delete;

    // Runs `job` on one of the threads; false, and nothing runs, when `max_waiting` lookups are
    // queued or running already.
    bool submit(std::function<void()> job);
    // Lookups queued or running now.
    std::size_t waiting() const { return waiting_->load(); }
    std::size_t max_waiting() const { return max_waiting_; }

private:
    std::size_t max_waiting_;
    // Shared with the jobs, which may end after this object (their count is then of no interest).
    std::shared_ptr<std::atomic<std::size_t>> waiting_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::unique_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace hv::forward_proxy
