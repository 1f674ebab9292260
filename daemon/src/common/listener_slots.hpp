#pragma once
// The connection slots of one listener, shared by the HTTP API, the gateway and the forward
// proxy so that slow clients cannot lock everyone else out.
//
// At most `capacity` connections are open at once, and no uid but the exempt ones (root and the
// daemon's own) holds more than half of them. A newcomer beyond either bound takes the slot of
// the connection that may give it up (one that waits on its peer: for the rest of a request,
// for the peer to read a reply, or idle between requests; not one whose request the daemon is
// working on) and has waited on its peer longest (WaitFlag), of the newcomer's own uid when the uid's share is what is full, and at the capacity
// of the uid holding the most slots, so that a flood's churn takes its own connections and not a
// light user's that happens to wait; when there is none, the newcomer is refused. A connection whose peer's uid is unknown counts towards the capacity
// only.
//
// Use, per accepted connection (any thread):
//
//     while (!slots->room_to_accept()) wait kRoomWait;   // before each accept
//     ... accept; the connection's object holds slots->opened() until it goes ...
//     auto a = slots->admit(sock_diag::loopback_peer_uid(fd), [weak] { /* post a close */ });
//     if (a.warn) log::warn(...);                  // at most once a minute per listener
//     if (!a.slot) { close; continue; }            // refused
//     ... a.slot.set_waiting(false) while the daemon works on a request, true while it waits on the peer ...
//     a.slot.release();                            // before or when the connection ends
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/counted_warn.hpp"

namespace hv::listener {

class Slots;

// Whether a connection waits on its peer (and may give its slot to a newcomer), and since when:
// each call to wait, and each sign of the peer, stamps it anew, so that the connection a newcomer
// takes is the one whose peer has kept it waiting longest. Plain stores, from any thread.
class WaitFlag {
public:
    void set(bool waiting) {
        if (waiting) since_.store(ticks(), std::memory_order_relaxed);
        waiting_.store(waiting, std::memory_order_relaxed);
    }
    // The peer sent something.
    void touch() { since_.store(ticks(), std::memory_order_relaxed); }
    bool waiting() const { return waiting_.load(std::memory_order_relaxed); }
    std::int64_t since() const { return since_.load(std::memory_order_relaxed); }

private:
    static std::int64_t ticks() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::atomic<bool> waiting_{true};
    std::atomic<std::int64_t> since_{ticks()};
};

// An admitted connection's hold on its slot; released when it goes.
class Slot {
public:
    Slot() = default;
    Slot(Slot&& o) noexcept;
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

    // Whether the connection may give its slot to a newcomer. An admitted connection starts
    // waiting. A plain store (no lock), from any thread.
    void set_waiting(bool waiting) {
        if (waiting_) waiting_->set(waiting);
    }
    // The peer sent something while the connection waits on it.
    void touch() {
        if (waiting_) waiting_->touch();
    }
    // The flag itself, for parts of a connection that outlive no slot but run elsewhere.
    std::shared_ptr<WaitFlag> waiting_flag() const { return waiting_; }
    // Gives the slot back (nothing when it was taken for a newcomer already).
    void release();
    explicit operator bool() const { return owner_ != nullptr; }

private:
    friend class Slots;
    Slot(std::shared_ptr<Slots> owner, std::uint64_t id, std::shared_ptr<WaitFlag> waiting)
        : owner_(std::move(owner)), id_(id), waiting_(std::move(waiting)) {}
    std::shared_ptr<Slots> owner_;
    std::uint64_t id_ = 0;
    std::shared_ptr<WaitFlag> waiting_;
};

// A connection's place in its listener's count of open connections, from accept until the
// connection's object goes with its sockets, whether it holds a slot or not: a connection cut
// for a newcomer keeps it until its own task has closed it.
class Opened {
public:
    Opened() = default;
    explicit Opened(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {
        if (count_) count_->fetch_add(1, std::memory_order_relaxed);
    }
    Opened(Opened&& o) noexcept = default;
    Opened& operator=(Opened&& o) noexcept {
        if (this != &o) {
            reset();
            count_ = std::move(o.count_);
        }
        return *this;
    }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    ~Opened() { reset(); }

private:
    void reset() {
        if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
        count_.reset();
    }
    std::shared_ptr<std::atomic<std::size_t>> count_;
};

// How long an accept loop waits before it looks again whether the listener has room to accept.
inline constexpr std::chrono::milliseconds kRoomWait{2};

struct Admission {
    Slot slot;              // empty: refused
    bool at_limit = false;  // the capacity or the uid's share was full
    bool warn = false;      // at_limit, and the first time in a minute: the listener logs one WARN
};

class Slots : public std::enable_shared_from_this<Slots> {
public:
    // What a newcomer calls to end a connection whose slot it took: the connection's own task
    // is to close it (the call must not wait; it is made without any lock of these slots held).
    using Cut = std::function<void()>;

    // `capacity` at least 1; `exempt_uids` may hold more than half of the slots.
    static std::shared_ptr<Slots> create(std::size_t capacity, std::vector<std::uint32_t> exempt_uids);
    // Root and the effective uid of this process.
    static std::vector<std::uint32_t> daemon_uids();

    // Admits a connection of a peer running as `uid` (none: unknown), taking the slot of a
    // waiting connection when a bound is full; `cut` ends this connection should its slot be
    // taken in turn.
    Admission admit(std::optional<std::uint32_t> uid, Cut cut);

    // A place in the count of open connections, taken as a connection is accepted.
    Opened opened() { return Opened(open_count_); }
    // Whether the accept loop may take another connection: fewer are open than the capacity and
    // an eighth more (at least 8), for cut connections whose close still waits behind their busy
    // strand. Past it the loop waits and newcomers wait in the kernel's backlog, so that a flood's
    // churn cannot pile closing sockets up past the descriptors the caps were fitted to.
    bool room_to_accept() const {
        return open_count_->load(std::memory_order_relaxed) < capacity_ + std::max<std::size_t>(capacity_ / 8, 8);
    }

    std::size_t capacity() const { return capacity_; }
    // The most slots one uid that is not exempt may hold.
    std::size_t share() const { return share_; }
    std::size_t open() const;
    // Open connections that may give their slot to a newcomer now.
    std::size_t waiting() const;
    // Connections whose slot a newcomer took, so far.
    std::uint64_t evicted() const;

    Slots(std::size_t capacity, std::vector<std::uint32_t> exempt_uids);

private:
    friend class Slot;
    struct Entry {
        std::uint64_t id;
        std::optional<std::uint32_t> uid;
        std::shared_ptr<WaitFlag> waiting;  // shared with the Slot
        Cut cut;
    };
    using Entries = std::list<Entry>;

    bool exempt(std::uint32_t uid) const;
    // The waiting entry that has waited longest, of `uid` when given; end() when none.
    Entries::iterator oldest_waiting(std::optional<std::uint32_t> uid);
    // The waiting entry that has waited longest of the uid that holds the most slots (peers of
    // unknown uid count as one holder); end() when none waits.
    Entries::iterator largest_holders_oldest_waiting();
    void erase(Entries::iterator it);  // with mu_ held
    void release(std::uint64_t id);

    const std::size_t capacity_;
    const std::size_t share_;
    const std::vector<std::uint32_t> exempt_;
    mutable std::mutex mu_;
    Entries entries_;  // oldest first
    std::unordered_map<std::uint64_t, Entries::iterator> by_id_;
    std::unordered_map<std::uint32_t, std::size_t> per_uid_;
    std::uint64_t next_id_ = 1;
    std::uint64_t evicted_ = 0;
    std::optional<std::int64_t> warned_at_;  // steady-clock seconds of the last WARN
    std::shared_ptr<std::atomic<std::size_t>> open_count_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// The connection caps of the daemon's listeners, fitted to the open-file limit: each listener's
// cap times the descriptors one of its connections holds, plus a reserve for everything else the
// daemon opens, stays under the limit. Listeners that never run at once (the gateway and the
// forward proxy share one address) count once, as the larger of them.
struct CapNeed {
    std::string_view listener;
    std::size_t cap = 0;
    std::size_t descriptors_per_connection = 1;
    int exclusive_group = -1;  // listeners of one group >= 0 never run together
};
inline constexpr std::size_t kDescriptorReserve = 256;
// The caps, in the order given: unchanged when they fit, otherwise all scaled down by the same
// factor (at least 1 each).
std::vector<std::size_t> fit_caps(const std::vector<CapNeed>& needs, std::uint64_t limit, std::uint64_t open_now);

// The daemon's caps once start-up has fitted them (none before: a listener keeps its own).
void set_daemon_caps(std::vector<std::pair<std::string, std::size_t>> caps, std::uint64_t limit);
// The cap for `listener`, `wanted` when it was not lowered; logs one WARN the first time a
// lowered cap is taken ("listener cap lowered to fit the open-file limit", listener, cap, limit).
std::size_t daemon_cap(std::string_view listener, std::size_t wanted);

// An accept that fails for want of descriptors or memory: the listener pauses briefly instead of
// spinning, and the failures are counted in a WARN at most once a minute.
using AcceptFailures = CountedWarn;
inline constexpr auto kAcceptPause = std::chrono::milliseconds(100);

}  // namespace hv::listener
