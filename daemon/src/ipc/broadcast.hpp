#pragma once
// The broadcast channel of the local socket: a ring that keeps the last N serialised lines and a
// cursor per subscriber. Sending never waits and never touches a subscriber: the line is stored
// once and every subscriber reads the same shared string. A subscriber that falls more than N
// lines behind loses the oldest ones and is told how many at its next read.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

namespace hv::ipc {

// One complete protocol line, "\n" included, shared by every subscriber.
using Line = std::shared_ptr<const std::string>;

class BroadcastRing {
    struct State;

public:
    static constexpr std::size_t kDefaultCapacity = 256;

    // What one read of a receiver yields.
    struct Lagged {
        std::uint64_t missed;  // lines overwritten before this receiver read them
    };
    struct Empty {};   // nothing new yet
    struct Closed {};  // the ring was closed; nothing more will come
    using Item = std::variant<Line, Lagged, Empty, Closed>;

    // A subscriber's cursor. It sees only lines sent after it was made. Move-only; one task at a time.
    class Receiver {
    public:
        Receiver(Receiver&&) noexcept;
        Receiver& operator=(Receiver&&) noexcept;
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver();

        // The next line, a lag report, Empty or Closed, without waiting.
        Item try_recv();
        // Waits until try_recv() would not give Empty (a line was sent or the ring was closed).
        // The completion runs on the handler's own executor, never inside a sender.
        template <class Token>
        auto async_wait(Token&& token) {
            return boost::asio::async_initiate<Token, void()>(
                [this](auto handler) {
                    auto ex = boost::asio::get_associated_executor(handler, ring_executor());
                    add_waiter([ex, h = std::move(handler)]() mutable { boost::asio::post(ex, std::move(h)); });
                },
                token);
        }
        // The next line, lag report or Closed, waiting as long as needed.
        boost::asio::awaitable<Item> recv();

    private:
        friend class BroadcastRing;
        Receiver(std::shared_ptr<State> state, std::uint64_t cursor);
        const boost::asio::any_io_executor& ring_executor() const;
        // `wake` hands the completion to its executor; it is called once, never under the ring's lock.
        void add_waiter(std::move_only_function<void()> wake);

        std::shared_ptr<State> state_;
        std::uint64_t cursor_ = 0;  // sequence number of the next line to read
    };

    // `executor` runs the wake-up of waiting receivers, so a sender never runs their code.
    explicit BroadcastRing(boost::asio::any_io_executor executor, std::size_t capacity = kDefaultCapacity);
    ~BroadcastRing();
    BroadcastRing(const BroadcastRing&) = delete;
    BroadcastRing& operator=(const BroadcastRing&) = delete;

    // Stores the line for every current receiver; dropped when there is none. Never waits on a
    // receiver; callable from any thread. Returns whether any receiver exists.
    bool send(Line line);
    // A receiver that starts after the newest line sent so far.
    Receiver subscribe();
    // Ends every receiver: waiting ones wake and read Closed once they have read what is held.
    void close();

    std::size_t capacity() const;
    std::size_t receiver_count() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace hv::ipc
