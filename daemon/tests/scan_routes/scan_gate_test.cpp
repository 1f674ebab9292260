// The scan gate: two scans at once, the others wait their turn; a waiter whose runtime goes away
// gives its turn up.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "api/routes/scan_gate.hpp"

namespace hv::api::routes {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> hold(ScanGate& gate, std::optional<ScanGate::Place>& slot,
                           std::optional<std::uint64_t> key = std::nullopt) {
    slot = co_await gate.enter(key);
}

// Runs what is ready (a context that ran out of work is restarted first).
void run_ready(asio::io_context& io) {
    io.restart();
    io.poll();
}

TEST(ScanGate, TwoAtOnceOthersWaitInOrder) {
    ScanGate gate(2);
    asio::io_context io;
    std::optional<ScanGate::Place> a, b, c, d;
    asio::co_spawn(io, hold(gate, a), asio::detached);
    asio::co_spawn(io, hold(gate, b), asio::detached);
    asio::co_spawn(io, hold(gate, c), asio::detached);
    asio::co_spawn(io, hold(gate, d), asio::detached);
    run_ready(io);
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(c || d);
    EXPECT_EQ(gate.waiting(), 2u);

    a.reset();
    run_ready(io);
    EXPECT_TRUE(c);
    EXPECT_FALSE(d);
    b.reset();
    run_ready(io);
    EXPECT_TRUE(d);
    c.reset();
    d.reset();
    EXPECT_EQ(gate.free_places(), 2u);
    EXPECT_EQ(gate.waiting(), 0u);
}

TEST(ScanGate, AWaiterDroppedWithItsRuntimeGivesUpItsTurn) {
    ScanGate gate(1);
    asio::io_context io;
    std::optional<ScanGate::Place> held;
    asio::co_spawn(io, hold(gate, held), asio::detached);
    run_ready(io);
    ASSERT_TRUE(held);
    {
        auto other = std::make_unique<asio::io_context>();
        std::optional<ScanGate::Place> never;
        asio::co_spawn(*other, hold(gate, never), asio::detached);
        run_ready(*other);
        EXPECT_EQ(gate.waiting(), 1u);
        other.reset();
        EXPECT_FALSE(never);
    }
    EXPECT_EQ(gate.waiting(), 0u);
    held.reset();
    EXPECT_EQ(gate.free_places(), 1u);

    // A place granted to a waiter that is dropped before it runs goes on to the next one.
    held.reset();
    asio::co_spawn(io, hold(gate, held), asio::detached);
    run_ready(io);
    ASSERT_TRUE(held);
    std::optional<ScanGate::Place> second, third;
    auto other = std::make_unique<asio::io_context>();
    asio::co_spawn(*other, hold(gate, second), asio::detached);
    run_ready(*other);
    asio::co_spawn(io, hold(gate, third), asio::detached);
    run_ready(io);
    EXPECT_EQ(gate.waiting(), 2u);
    held.reset();  // granted to `second`, whose runtime never runs it again
    other.reset();
    run_ready(io);
    EXPECT_TRUE(third);
    EXPECT_FALSE(second);
    third.reset();
    EXPECT_EQ(gate.free_places(), 1u);
}

// Scans of one key (a peer uid with the read-only token) hold one place at most: the second
// waits for the first, and those queued behind it that may take the free place pass it.
TEST(ScanGate, OneKeyHoldsOnePlaceAndLetsOthersPass) {
    ScanGate gate(2);
    asio::io_context io;
    std::optional<ScanGate::Place> agent1, agent2, agent3, op, other;
    asio::co_spawn(io, hold(gate, agent1, 65534), asio::detached);
    asio::co_spawn(io, hold(gate, agent2, 65534), asio::detached);
    asio::co_spawn(io, hold(gate, agent3, 65534), asio::detached);
    run_ready(io);
    EXPECT_TRUE(agent1);
    EXPECT_FALSE(agent2 || agent3);
    EXPECT_EQ(gate.free_places(), 1u);
    asio::co_spawn(io, hold(gate, op), asio::detached);  // the full token: any place
    run_ready(io);
    EXPECT_TRUE(op);
    asio::co_spawn(io, hold(gate, other, 1000), asio::detached);
    run_ready(io);
    EXPECT_FALSE(other) << "no place is free";
    op.reset();
    run_ready(io);
    EXPECT_TRUE(other) << "the key's waiters ahead of it cannot take the place";
    EXPECT_FALSE(agent2);
    agent1.reset();
    run_ready(io);
    EXPECT_TRUE(agent2);
    EXPECT_FALSE(agent3);
    agent2.reset();
    run_ready(io);
    EXPECT_TRUE(agent3);
    agent3.reset();
    other.reset();
    EXPECT_EQ(gate.free_places(), 2u);
    EXPECT_EQ(gate.waiting(), 0u);
}

}  // namespace
}  // namespace hv::api::routes
