#pragma once
// The exfiltration tracker: per process, the counts of indicators of data exfiltration that the
// kernel-event loop records (sensitive reads, archive operations, network sends, high-entropy
// sends), and the confidence that the periodic scoring draws from them.
//
// One std::shared_mutex guards the map. It is held only for the map access itself: nothing is
// logged, looked up or sent while it is held.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace hv::secrets {

inline constexpr double kExfilAlertThreshold = 0.5;
inline constexpr double kExfilBlockThreshold = 0.8;
// A send counts as high-entropy only above this (7.0 itself does not).
inline constexpr double kHighEntropyThreshold = 7.0;
inline constexpr std::chrono::seconds kExfilIdleLimit{300};

inline constexpr std::string_view kExfilActionBlock = "BLOCK: terminate process and alert operator";
inline constexpr std::string_view kExfilActionWarn = "WARN: flag session for manual review";

struct ExfilEntry {
    using Clock = std::chrono::steady_clock;
    Clock::time_point first_seen{};
    Clock::time_point last_seen{};
    uint32_t pid = 0;
    uint32_t sensitive_reads = 0;
    uint32_t archive_ops = 0;
    uint32_t network_sends = 0;
    uint32_t high_entropy_sends = 0;
};

struct ExfilAlert {
    uint32_t pid = 0;
    std::string process;
    double confidence = 0;
    std::string indicators;  // e.g. "2 sensitive reads, 1 archive ops"
    std::string recommended_action;
};

// The confidence of four counters, in double precision and in this order: reads (at most 3
// count, 0.15 each), archive operations (at most 2, 0.2 each), and only when there was a read:
// sends (at most 3, 0.15 each) and high-entropy sends (at most 2, 0.25 each); capped at 1.0.
double exfil_confidence(uint32_t reads, uint32_t archive_ops, uint32_t sends, uint32_t high_entropy);

// The alert of one entry, or none below the alert threshold. The indicator texts show the raw
// counters.
std::optional<ExfilAlert> exfil_alert_of(const ExfilEntry& entry, std::string process);

class ExfilIndicators {
public:
    using Clock = ExfilEntry::Clock;

    // Each adds one to its counter of the pid's entry (made with all counters 0 when missing) and
    // sets its last-seen time; DEBUG "Exfil indicator: ..." with the counters after the change.
    void record_sensitive_read(uint32_t pid, Clock::time_point now = Clock::now());
    void record_archive_op(uint32_t pid, Clock::time_point now = Clock::now());
    // Also counts a high-entropy send when `entropy` is above 7.0.
    void record_network_send(uint32_t pid, double entropy, Clock::time_point now = Clock::now());

    // Removes every entry whose last indicator is `idle` old or older; DEBUG "Exfil indicators
    // pruned stale entries" (`pruned`, `remaining`) when one went. Returns how many went.
    std::size_t prune_stale(std::chrono::seconds idle = kExfilIdleLimit, Clock::time_point now = Clock::now());
    // The tracked pids, in no particular order.
    std::vector<uint32_t> tracked_pids() const;
    // The alert for the pid's entry (none without an entry or below the threshold).
    std::optional<ExfilAlert> check_exfil_confidence(uint32_t pid, std::string process) const;

    // Stores the entry as given under its pid, replacing any (tests and benchmarks fill the
    // tracker this way).
    void put(const ExfilEntry& entry);
    std::optional<ExfilEntry> get(uint32_t pid) const;
    std::size_t size() const;

private:
    ExfilEntry& entry_locked(uint32_t pid, Clock::time_point now);

    mutable std::shared_mutex mu_;
    std::unordered_map<uint32_t, ExfilEntry> entries_;
};

}  // namespace hv::secrets
