// The tops of worker threads and pool jobs: a fault is logged at ERROR with its cause and the
// thread goes on with the next piece of work; the failures of a store write are counted, one
// WARN at most per interval, and the rest reported when writes succeed again.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "common/async.hpp"
#include "common/bounded_pool.hpp"
#include "common/failure_tally.hpp"
#include "common/guarded.hpp"
#include "common/log.hpp"
#include "support/slow_machine.hpp"

using namespace hv;
using namespace std::chrono_literals;

namespace {

std::size_t thread_failures(const log::Capture& cap, std::string_view thread) {
    std::size_t n = 0;
    for (const auto& r : cap.find("Worker thread failed"))
        if (r.level == log::Level::Error && r.field("thread") && *r.field("thread") == thread &&
            r.field("err") && *r.field("err") == "store said no")
            ++n;
    return n;
}

}  // namespace

// Each kind of worker runs a job that throws, then one that does not: the second runs on the same
// workers, and the first is one ERROR with its cause.
TEST(WorkerTops, AFaultEndsThatWorkOnlyAndIsLoggedWithItsCause) {
    struct Case {
        const char* name;
        const char* thread;
        // Runs `bad` then `good` on the worker kind; returns once both had their chance.
        std::function<void(std::function<void()> bad, std::function<void()> good)> run;
    } cases[] = {
        {"a thread's loop", "loop",
         [](std::function<void()> bad, std::function<void()> good) {
             int round = 0;
             std::thread t([&] {
                 run_guarded("loop", [&] {
                     if (round++ == 0) bad();
                     good();
                 });
             });
             t.join();
         }},
        {"a bounded pool", "bounded pool",
         [](std::function<void()> bad, std::function<void()> good) {
             BoundedPool pool(1, 8);
             ASSERT_TRUE(pool.submit(bad));
             ASSERT_TRUE(pool.submit(good));
             ASSERT_TRUE(test::wait_until([&] { return pool.waiting() == 0; }, 5s));
         }},
        // The runtime's blocking pool ends the process on a throwing job: what is posted there
        // directly goes through guarded_job.
        {"a guarded job on the runtime's blocking pool", "blocking pool",
         [](std::function<void()> bad, std::function<void()> good) {
             auto rt = async::Runtime::build(async::Runtime::Options{.workers = 1, .blocking = 1});
             ASSERT_TRUE(rt);
             boost::asio::post(*(*rt)->blocking_pool(), guarded_job("blocking pool", bad));
             std::atomic<bool> done{false};
             boost::asio::post(*(*rt)->blocking_pool(), guarded_job("blocking pool", [&] {
                                   good();
                                   done = true;
                               }));
             ASSERT_TRUE(test::wait_until([&] { return done.load(); }, 5s));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture cap(true);
        std::atomic<int> good{0};
        c.run([] { throw std::runtime_error("store said no"); }, [&] { ++good; });
        EXPECT_EQ(good.load(), 1);
        EXPECT_TRUE(test::wait_until([&] { return thread_failures(cap, c.thread) == 1; }, 5s));
    }
}

TEST(FailureTally, OneLineAnIntervalWithTheCountAndTheRestWhenWritesSucceedAgain) {
    log::Capture cap(true);
    FailureTally tally("Store write failed", log::Level::Warn, std::chrono::milliseconds(200));
    EXPECT_FALSE(tally.failing());
    for (int i = 0; i < 500; ++i) tally.failed(Error("database or disk is full").context("commit transaction"));
    EXPECT_TRUE(tally.failing());
    auto lines = cap.find("Store write failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    EXPECT_EQ(*lines[0].field("failed"), "1");
    // The whole cause, not only its outermost context.
    EXPECT_EQ(*lines[0].field("err"), "commit transaction: database or disk is full");

    std::this_thread::sleep_for(250ms);
    tally.failed(Error("full"), 3);
    lines = cap.find("Store write failed");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(*lines[1].field("failed"), "502");

    tally.failed(Error("full"), 7);
    EXPECT_EQ(cap.find("Store write failed").size(), 2u);
    tally.succeeded();
    EXPECT_FALSE(tally.failing());
    lines = cap.find("Store write failed");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(*lines[2].field("failed"), "7");
    EXPECT_EQ(tally.total(), 510u);
    tally.succeeded();
    EXPECT_EQ(cap.find("Store write failed").size(), 3u);
}

TEST(FailureTally, NamesTheLatestSubjectWhenGivenAKey) {
    log::Capture cap(true);
    FailureTally tally("Failed to persist session update", "session_id", log::Level::Warn, std::chrono::hours(1));
    tally.failed(Error("full"), 1, "s1");
    tally.failed(Error("full"), 1, "s2");
    tally.succeeded();
    const auto lines = cap.find("Failed to persist session update");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(*lines[0].field("session_id"), "s1");
    EXPECT_EQ(*lines[1].field("session_id"), "s2");
    EXPECT_EQ(*lines[1].field("failed"), "1");
    FailureTally plain("Plain", log::Level::Warn);
    plain.failed(Error("full"), 1, "ignored");
    EXPECT_EQ(cap.find("Plain")[0].field("session_id"), nullptr);
}
