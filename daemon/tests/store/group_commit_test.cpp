// Group commit: a steady flow is committed whole and in order across batches, each batch in the
// slots of an earlier one; a lone entry after a quiet spell is committed within its interval.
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

TEST(GroupCommit, ALoneEntryAfterAQuietSpellIsCommittedWithinItsInterval) {
    Committed c;
    store::GroupCommit<int> group(
        [&](std::vector<int>& batch) {
            std::lock_guard lock(c.mu);
            c.entries.insert(c.entries.end(), batch.begin(), batch.end());
        },
        {.interval = std::chrono::milliseconds(10), .max_entries = 1000});
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(50ms);  // the group's thread is asleep with nothing pending
        group.add(round);
        const auto until = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            {
                std::lock_guard lock(c.mu);
                if (c.entries.size() == static_cast<size_t>(round) + 1) break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "entry " << round << " is still pending";
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_EQ(group.pending(), 0u);
}
