#pragma once
// The forward proxy's statistics and the hot-reloadable pattern store with its feed task.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/async.hpp"

namespace hv::proxy {

// Read by the proxy status route; made once at start-up with these values.
struct ProxyStats {
    std::atomic<bool> enabled{false};
    std::atomic<bool> observe_only{true};
    std::atomic<uint64_t> connections_total{0};
    std::atomic<uint64_t> blocks_total{0};
    std::atomic<uint64_t> detections_total{0};
};

// The pattern feed's lists, empty until the first successful reload.
class PatternStore {
public:
    PatternStore() = default;

    // Waiting for the pattern-feed component: compiled injection and response-filter patterns
    // and threat indicators. Until then the store holds the empty lists it was created with.
    mutable std::shared_mutex mu;
    std::vector<std::string> injection_patterns;
    std::vector<std::string> response_filter_patterns;
    std::vector<std::string> threat_indicators;
    std::optional<std::string> feed_version;
    std::optional<std::string> last_update;
};

// The long-running pattern-feed task: first attempt after 30 s, then every `check_interval_secs`.
struct PatternReloader {
    static async::Task<void> run(std::shared_ptr<PatternStore> store, std::string url, uint64_t check_interval_secs,
                                 std::optional<std::string> public_key_hex);
};

}  // namespace hv::proxy
