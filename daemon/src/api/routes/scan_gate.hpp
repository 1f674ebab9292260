#pragma once
// Admission of the on-demand scans: a scan walks and reads whole trees on the blocking pool, so
// only a few run at once and the others wait their turn (first come, first served) without
// holding an I/O thread. A scan may come with a key (the peer uid of a request with the
// read-only token): scans of one key hold at most one place at a time, so that one user's
// scans never take every place, and a waiter whose key holds a place lets those behind it pass.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace hv::api::routes {

inline constexpr std::size_t kConcurrentScans = 2;

class ScanGate {
public:
    // Held for the length of one scan; the place goes to the next waiter when it is dropped.
    class Place {
    public:
        Place() = default;
        Place(ScanGate* gate, std::optional<std::uint64_t> key) : gate_(gate), key_(key) {}
        Place(Place&& o) noexcept : gate_(o.gate_), key_(o.key_) { o.gate_ = nullptr; }
        Place& operator=(Place&& o) noexcept;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { reset(); }
        void reset();

    private:
        ScanGate* gate_ = nullptr;
        std::optional<std::uint64_t> key_;
    };

    explicit ScanGate(std::size_t places) : free_(places) {}
    ScanGate(const ScanGate&) = delete;
    ScanGate& operator=(const ScanGate&) = delete;

    // Waits for a free place (with a key: one its key does not hold already). A request whose
    // task is dropped while waiting gives up its turn.
    boost::asio::awaitable<Place> enter(std::optional<std::uint64_t> key = std::nullopt);

    std::size_t waiting() const;
    std::size_t free_places() const;

private:
    struct Waiter;
    struct Turn;
    bool can_take_locked(const std::optional<std::uint64_t>& key) const;
    void take_locked(const std::optional<std::uint64_t>& key);
    void leave(const std::optional<std::uint64_t>& key);
    void leave_locked(const std::optional<std::uint64_t>& key);

    mutable std::mutex mu_;
    std::size_t free_;
    std::vector<std::uint64_t> held_;  // the keys of the places held
    std::deque<std::shared_ptr<Waiter>> queue_;
};

// The daemon's one gate for the injection, skill and automatic skill scans.
ScanGate& scan_gate();

}  // namespace hv::api::routes
