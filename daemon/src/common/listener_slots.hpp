#pragma once
// The connection slots of one listener, shared by the HTTP API, the gateway and the forward
// proxy so that slow clients cannot lock everyone else out.
//
// At most `capacity` connections are open at once, and no uid but the exempt ones (root and the
// daemon's own) holds more than half of them. A newcomer beyond either bound takes the slot of
// the oldest connection that may give it up (one that is still waiting: it has not sent a whole
// request head yet, or sits idle between requests), of the newcomer's own uid when the uid's
// share is what is full; when there is none, the newcomer is refused. A connection whose peer's
// uid is unknown counts towards the capacity only.
//
// Use, per accepted connection (any thread):
//
//     auto a = slots->admit(sock_diag::loopback_peer_uid(fd), [weak] { /* post a close */ });
//     if (a.warn) log::warn(...);                  // at most once a minute per listener
//     if (!a.slot) { close; continue; }            // refused
//     ... a.slot.set_waiting(false) once the request head is complete, true between requests ...
//     a.slot.release();                            // before or when the connection ends
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace hv::listener {

class Slots;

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
    // waiting.
    void set_waiting(bool waiting);
    // Gives the slot back (nothing when it was taken for a newcomer already).
    void release();
    explicit operator bool() const { return owner_ != nullptr; }

private:
    friend class Slots;
    Slot(std::shared_ptr<Slots> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    std::shared_ptr<Slots> owner_;
    std::uint64_t id_ = 0;
};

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
        bool waiting = true;
        Cut cut;
    };
    using Entries = std::list<Entry>;

    bool exempt(std::uint32_t uid) const;
    // The oldest waiting entry, of `uid` when given; end() when none.
    Entries::iterator oldest_waiting(std::optional<std::uint32_t> uid);
    void erase(Entries::iterator it);  // with mu_ held
    void set_waiting(std::uint64_t id, bool waiting);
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
};

}  // namespace hv::listener
