#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ipc/broadcast.hpp"

using namespace hv::ipc;
namespace asio = boost::asio;

namespace {

Line line(int i) { return std::make_shared<const std::string>("line " + std::to_string(i) + "\n"); }

std::string text(const BroadcastRing::Item& item) {
    if (auto l = std::get_if<Line>(&item)) return **l;
    if (auto g = std::get_if<BroadcastRing::Lagged>(&item)) return "lagged " + std::to_string(g->missed);
    if (std::holds_alternative<BroadcastRing::Closed>(item)) return "closed";
    return "empty";
}

}  // namespace

TEST(BroadcastRing, PausedSubscriberIsToldItLaggedThenGetsTheNewestInOrder) {
    asio::io_context io;
    BroadcastRing ring(io.get_executor());
    auto rx = ring.subscribe();
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(ring.send(line(i)));

    EXPECT_EQ(text(rx.try_recv()), "lagged 44");
    for (int i = 44; i < 300; ++i) ASSERT_EQ(text(rx.try_recv()), "line " + std::to_string(i) + "\n");
    EXPECT_EQ(text(rx.try_recv()), "empty");
}

TEST(BroadcastRing, ExactlyCapacityBehindLosesNothing) {
    asio::io_context io;
    BroadcastRing ring(io.get_executor(), 4);
    auto rx = ring.subscribe();
    for (int i = 0; i < 4; ++i) ring.send(line(i));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(text(rx.try_recv()), "line " + std::to_string(i) + "\n");
    // A lag is reported once, then reading goes on; a second lag is reported anew.
    for (int i = 4; i < 9; ++i) ring.send(line(i));
    EXPECT_EQ(text(rx.try_recv()), "lagged 1");
    EXPECT_EQ(text(rx.try_recv()), "line 5\n");
    for (int i = 9; i < 16; ++i) ring.send(line(i));
    EXPECT_EQ(text(rx.try_recv()), "lagged 6");
    EXPECT_EQ(text(rx.try_recv()), "line 12\n");
}

TEST(BroadcastRing, LinesBeforeTheSubscriptionAreNotDeliveredAndNoReceiverDropsTheLine) {
    asio::io_context io;
    BroadcastRing ring(io.get_executor());
    EXPECT_FALSE(ring.send(line(0)));
    auto early = ring.subscribe();
    ring.send(line(1));
    auto late = ring.subscribe();
    ring.send(line(2));
    EXPECT_EQ(text(early.try_recv()), "line 1\n");
    EXPECT_EQ(text(early.try_recv()), "line 2\n");
    EXPECT_EQ(text(late.try_recv()), "line 2\n");
    EXPECT_EQ(text(late.try_recv()), "empty");
    EXPECT_EQ(ring.receiver_count(), 2u);
}

TEST(BroadcastRing, EverySubscriberSharesTheOneSerialisedLine) {
    asio::io_context io;
    BroadcastRing ring(io.get_executor());
    auto a = ring.subscribe();
    auto b = ring.subscribe();
    auto l = line(7);
    const std::string* raw = l.get();
    ring.send(std::move(l));
    auto ia = a.try_recv();
    auto ib = b.try_recv();
    ASSERT_TRUE(std::holds_alternative<Line>(ia));
    ASSERT_TRUE(std::holds_alternative<Line>(ib));
    EXPECT_EQ(std::get<Line>(ia).get(), raw);
    EXPECT_EQ(std::get<Line>(ib).get(), raw);
}

TEST(BroadcastRing, LastReceiverGoneReleasesTheHeldLines) {
    asio::io_context io;
    BroadcastRing ring(io.get_executor());
    auto l = line(1);
    std::weak_ptr<const std::string> watch = l;
    {
        auto rx = ring.subscribe();
        ring.send(std::move(l));
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_EQ(ring.receiver_count(), 0u);
    EXPECT_TRUE(watch.expired());
}

TEST(BroadcastRing, WaitingReceiversWakeOnSendAndReadClosedAfterTheHeldLines) {
    asio::io_context io;
    BroadcastRing ring(io.get_executor());
    std::vector<std::vector<std::string>> seen(3);
    for (auto& out : seen) {
        asio::co_spawn(
            io,
            [&ring, &out, rx = ring.subscribe()]() mutable -> asio::awaitable<void> {
                for (;;) {
                    auto item = co_await rx.recv();
                    out.push_back(text(item));
                    if (std::holds_alternative<BroadcastRing::Closed>(item)) co_return;
                }
            },
            asio::detached);
    }
    io.poll();  // every receiver is now waiting
    std::thread producer([&] {
        for (int i = 0; i < 10; ++i) ring.send(line(i));
        ring.close();
    });
    producer.join();
    io.restart();
    io.run();

    std::vector<std::string> want;
    for (int i = 0; i < 10; ++i) want.push_back("line " + std::to_string(i) + "\n");
    want.push_back("closed");
    for (auto& out : seen) EXPECT_EQ(out, want);
}

TEST(BroadcastRing, ConcurrentSendersGiveEveryReceiverTheSameOrder) {
    asio::io_context io;
    BroadcastRing ring(io.get_executor(), 4096);
    auto a = ring.subscribe();
    auto b = ring.subscribe();
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&ring, t] {
            for (int i = 0; i < 500; ++i) ring.send(line(t * 1000 + i));
        });
    }
    for (auto& p : producers) p.join();
    std::vector<std::string> sa, sb;
    for (int i = 0; i < 2000; ++i) {
        sa.push_back(text(a.try_recv()));
        sb.push_back(text(b.try_recv()));
    }
    EXPECT_EQ(sa, sb);
    EXPECT_EQ(text(a.try_recv()), "empty");
}

TEST(BroadcastRing, NoWakeUpIsLostBetweenSendersAndSleepingReceivers) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    BroadcastRing ring(io.get_executor(), 1 << 17);
    constexpr int kLines = 100'000;
    constexpr int kReceivers = 4;
    std::atomic<int> got[kReceivers] = {};
    std::atomic<bool> in_order{true};
    for (int r = 0; r < kReceivers; ++r) {
        asio::co_spawn(
            io,
            [&, r, rx = ring.subscribe()]() mutable -> asio::awaitable<void> {
                for (int want = 0;; ++want) {
                    auto item = co_await rx.recv();
                    if (!std::holds_alternative<Line>(item)) co_return;
                    if (text(item) != "line " + std::to_string(want) + "\n") in_order = false;
                    ++got[r];
                }
            },
            asio::detached);
    }
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    for (int i = 0; i < kLines; ++i) {
        ring.send(line(i));
        if (i % 64 == 0) std::this_thread::yield();  // let the receivers fall asleep now and then
    }
    // A lost wake-up leaves a receiver asleep short of the last line.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int r = 0; r < kReceivers; ++r) {
        while (got[r].load() < kLines && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(got[r].load(), kLines) << "receiver " << r;
    }
    EXPECT_TRUE(in_order.load());
    ring.close();
    work.reset();
    for (auto& t : threads) t.join();
}
