#include "common/bounded_pool.hpp"
#include "common/guarded.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace hv {

struct BoundedPool::Keys {
    std::mutex mu;
    std::unordered_map<std::uint32_t, std::size_t> waiting;
};

BoundedPool::BoundedPool(std::size_t threads, std::size_t max_waiting)
    : max_waiting_(max_waiting),
      per_key_(std::max<std::size_t>(max_waiting / 4, 1)),
      keys_(std::make_shared<Keys>()),
      pool_(std::make_unique<boost::asio::thread_pool>(threads == 0 ? 1 : threads)) {}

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
        guarded_job("bounded pool", std::move(job))();
    });
    return true;
}

bool BoundedPool::submit(std::uint32_t key, std::function<void()> job) {
    {
        std::lock_guard lock(keys_->mu);
        auto& n = keys_->waiting[key];
        if (n >= per_key_) return false;
        ++n;
    }
    auto unkey = [keys = keys_, key] {
        std::lock_guard lock(keys->mu);
        if (auto it = keys->waiting.find(key); it != keys->waiting.end() && --it->second == 0) keys->waiting.erase(it);
    };
    // The key's place is given back when the job is done with, or dropped unrun.
    std::shared_ptr<void> held(nullptr, [unkey = std::move(unkey)](void*) { unkey(); });
    return submit([job = std::move(job), held = std::move(held)] { job(); });
}

}  // namespace hv
