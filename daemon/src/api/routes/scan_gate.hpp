#pragma once
// Admission of the on-demand scans: a scan walks and reads whole trees on the blocking pool, so
// only a few run at once and the others wait their turn (first come, first served) without
// holding an I/O thread.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace hv::api::routes {

inline constexpr std::size_t kConcurrentScans = 2;

class ScanGate {
public:
    // Held for the length of one scan; the place goes to the next waiter when it is dropped.
    class Place {
    public:
        Place() = default;
        explicit Place(ScanGate* gate) : gate_(gate) {}
        Place(Place&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
        Place& operator=(Place&& o) noexcept;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { reset(); }
        void reset();

    private:
        ScanGate* gate_ = nullptr;
    };

    explicit ScanGate(std::size_t places) : free_(places) {}
    ScanGate(const ScanGate&) = delete;
    ScanGate& operator=(const ScanGate&) = delete;

    // Waits for a free place. A request whose task is dropped while waiting gives up its turn.
    boost::asio::awaitable<Place> enter();

    std::size_t waiting() const;
    std::size_t free_places() const;

private:
    struct Waiter;
    struct Turn;
    void leave();
    void leave_locked();

    mutable std::mutex mu_;
    std::size_t free_;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

// The daemon's one gate for the injection, skill and automatic skill scans.
ScanGate& scan_gate();

}  // namespace hv::api::routes
