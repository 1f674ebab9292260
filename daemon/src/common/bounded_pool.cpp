#include "common/bounded_pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace hv {

BoundedPool::BoundedPool(std::size_t threads, std::size_t max_waiting)
    : max_waiting_(max_waiting), pool_(std::make_unique<boost::asio::thread_pool>(threads == 0 ? 1 : threads)) {}

BoundedPool::~BoundedPool() {
    pool_->stop();
    pool_->join();
}

bool BoundedPool::submit(std::function<void()> job) {
    std::size_t now = waiting_->load();
    do {
        if (now >= max_waiting_) return false;
    } while (!waiting_->compare_exchange_weak(now, now + 1));
    boost::asio::post(*pool_, [job = std::move(job), waiting = waiting_] {
        struct Done {
            std::atomic<std::size_t>& n;
            ~Done() { n.fetch_sub(1); }
        } done{*waiting};
        job();
    });
    return true;
}

}  // namespace hv
