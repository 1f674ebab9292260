#pragma once
// The forward proxy's statistics.
#include <atomic>
#include <cstdint>

namespace hv::proxy {

// Read by the proxy status route; made once at start-up with these values.
struct ProxyStats {
    std::atomic<bool> enabled{false};
    std::atomic<bool> observe_only{true};
    std::atomic<uint64_t> connections_total{0};
    std::atomic<uint64_t> blocks_total{0};
    std::atomic<uint64_t> detections_total{0};
};

}  // namespace hv::proxy
