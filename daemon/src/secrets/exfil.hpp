#pragma once
// The exfiltration tracker: per process, the indicators of data exfiltration the kernel-event
// loop has seen (sensitive file reads, archive or compression tool runs, outbound sends and
// high-entropy sends). The loop records; the exfiltration scoring task reads and prunes.
// One reader-writer lock guards the whole map; every operation holds it only for its own update.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hv::secrets {

inline constexpr std::string_view kExfilSensitiveRead = "Exfil indicator: sensitive read";
inline constexpr std::string_view kExfilArchiveOp = "Exfil indicator: archive operation";
inline constexpr std::string_view kExfilNetworkSend = "Exfil indicator: network send";

// A send counts as high-entropy only strictly above this.
inline constexpr double kHighEntropyThreshold = 7.0;

struct ExfilEntry {
    std::chrono::steady_clock::time_point first_seen{};
    std::chrono::steady_clock::time_point last_seen{};
    uint32_t pid = 0;
    uint32_t sensitive_reads = 0;
    uint32_t archive_ops = 0;
    uint32_t network_sends = 0;
    uint32_t high_entropy_sends = 0;
    bool operator==(const ExfilEntry&) const = default;
};

class ExfilIndicators {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `clock` gives "now" (the monotonic clock when empty).
    explicit ExfilIndicators(Clock clock = {});

    // Each makes the pid's entry when it has none (first and last seen now, counters 0), adds one
    // to its counter, sets last seen to now and logs DEBUG with the counters after the update.
    // Counters saturate instead of wrapping.
    void record_sensitive_read(uint32_t pid);
    void record_archive_op(uint32_t pid);
    // Also counts a high-entropy send when `entropy` is above kHighEntropyThreshold.
    void record_network_send(uint32_t pid, double entropy);

    std::optional<ExfilEntry> entry(uint32_t pid) const;
    size_t size() const;
    // Copies of every entry, in no particular order.
    std::vector<ExfilEntry> snapshot() const;

private:
    ExfilEntry& touch(uint32_t pid, std::chrono::steady_clock::time_point now);

    Clock clock_;
    mutable std::shared_mutex mu_;
    std::unordered_map<uint32_t, ExfilEntry> entries_;
};

}  // namespace hv::secrets
