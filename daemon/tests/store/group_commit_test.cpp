// Group commit: a steady flow is committed whole and in order across batches, each batch in the
// slots of an earlier one.
#include "store/group_commit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace hv;
using namespace std::chrono_literals;

namespace {

struct Committed {
    std::mutex mu;
    std::vector<int> entries;
    size_t batches = 0;
};

}  // namespace

TEST(GroupCommit, SteadyFlowIsCommittedInOrderAcrossBatches) {
    Committed c;
    constexpr int kEntries = 20'000;
    {
        store::GroupCommit<int> group(
            [&](std::vector<int>& batch) {
                std::lock_guard lock(c.mu);
                c.entries.insert(c.entries.end(), batch.begin(), batch.end());
                ++c.batches;
            },
            {.interval = std::chrono::milliseconds(1), .max_entries = 100});
        for (int i = 0; i < kEntries; ++i) {
            group.add(i);
            if (i % 1000 == 999) std::this_thread::sleep_for(2ms);
        }
    }
    ASSERT_EQ(c.entries.size(), static_cast<size_t>(kEntries));
    for (int i = 0; i < kEntries; ++i) ASSERT_EQ(c.entries[static_cast<size_t>(i)], i);
    EXPECT_GT(c.batches, 1u);
}
