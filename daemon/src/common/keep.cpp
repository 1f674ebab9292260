#include "common/keep.hpp"

#include <mutex>
#include <vector>

namespace hv {

void keep_until_exit(std::shared_ptr<void> what) {
    if (!what) return;
    // Neither is ever destroyed: exit handlers and other threads may still call in.
    static auto* mu = new std::mutex();
    static auto* kept = new std::vector<std::shared_ptr<void>>();
    std::lock_guard lk(*mu);
    kept->push_back(std::move(what));
}

}  // namespace hv
