#pragma once
// The kernel-event loop's own parts: the record-type table, the event built from a kernel message,
// the per-second de-duplication, and the loop that runs every message through the stages
// (agent recognition, the policy checks, session attribution, the per-event detections,
// recording with attack-chain correlation, and broadcast).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/async.hpp"
#include "common/event.hpp"
#include "ebpf_loader/driver_message.hpp"
#include "pipeline/tasks.hpp"

namespace hv::pipeline {

class AuditFolds;

inline constexpr std::string_view kUnknownEventType = "Unknown eBPF event type";
inline constexpr std::string_view kKernelEventReceived = "Kernel event received";
inline constexpr std::string_view kKernelEventFailed = "Kernel event handling failed";
inline constexpr std::string_view kIntentMismatch = "Intent vs behavior mismatch detected";
inline constexpr std::string_view kHighRisk = "High-risk behavior detected";
inline constexpr std::string_view kBaselineAnomaly = "Baseline anomaly detected";
inline constexpr std::string_view kOsvChecking = "OSV: checking package install for vulnerabilities";

// Record type of an outbound send that the kernel's DLP check killed for personal data.
inline constexpr uint32_t kDlpKilledSendType = 31;
inline constexpr uint8_t kHighRiskThreshold = 70;
inline constexpr uint64_t kHeuristicWindowSecs = 60;
inline constexpr size_t kHighRiskGraphEvents = 40;

// The kind of a kernel record type. Unknown types log WARN "Unknown eBPF event type" and give
// file_open; type 31 (a send killed for personal data) gives dlp_pii.
EventKind event_type_to_kind(uint32_t event_type);

// The event's target: the path when not empty, else "address:port" (or the address alone) when
// the address is not empty, else "".
std::string event_target(const ebpf_loader::DriverMessage& m);

// The event of one kernel message (texts already valid UTF-8): id and timestamp from two clock
// readings, parent facts from the proc_meta cache.
SecurityEvent build_event(const ebpf_loader::DriverMessage& m, EventKind kind);

// At most one accepted event per (kind, pid, target) and wall-clock second. Above 1,000 keys an
// accepted event drops the keys that are 5 s old or older, by their wall-clock second or by
// their arrival on the steady clock (so that a wall clock stepped back does not keep every key
// until it catches up); the cost of that is paid per removed key (a queue of accepted keys in
// arrival order), never as a scan per event.
class EventDedup {
public:
    static constexpr size_t kPruneAbove = 1000;
    static constexpr int64_t kKeepSecs = 5;
    // Whole seconds on a clock that never steps back.
    using ArrivalClock = std::function<int64_t()>;

    // `arrival`: the steady clock when empty.
    explicit EventDedup(ArrivalClock arrival = {});

    // true when the event is new in its second (and remembered); false for a duplicate.
    bool accept(EventKind kind, uint32_t pid, std::string_view target, int64_t second);
    size_t size() const { return seen_.size(); }

private:
    struct Key {
        EventKind kind;
        uint32_t pid;
        std::string target;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const noexcept;
    };
    struct KeyView {
        EventKind kind;
        uint32_t pid;
        std::string_view target;
    };
    struct ViewHash {
        using is_transparent = void;
        size_t operator()(const Key& k) const noexcept;
        size_t operator()(const KeyView& k) const noexcept;
    };
    struct ViewEq {
        using is_transparent = void;
        bool operator()(const Key& a, const Key& b) const { return a == b; }
        bool operator()(const KeyView& a, const Key& b) const {
            return a.kind == b.kind && a.pid == b.pid && a.target == b.target;
        }
        bool operator()(const Key& a, const KeyView& b) const { return (*this)(b, a); }
    };
    struct Seen {
        int64_t second;   // wall clock, of the last accepted event
        int64_t arrival;  // steady clock, of the same
        uint64_t serial;  // of the same, among all accepted events
    };
    struct Arrival {
        int64_t second;
        int64_t arrival;
        uint64_t serial;
        const Key* key;
    };
    void prune(int64_t second, int64_t arrival);
    void compact();

    ArrivalClock arrival_;
    uint64_t serial_ = 0;
    std::unordered_map<Key, Seen, ViewHash, ViewEq> seen_;
    // Accepted keys in arrival order. An element points at its key in `seen_`; a key is only
    // erased through its newest element (the one whose serial it holds), so no element outlives
    // its key.
    std::deque<Arrival> order_;
};

// What the loop has dropped, by cause (tests, benchmarks and diagnostics).
struct KernelLoopStats {
    uint64_t received = 0;
    uint64_t duplicates = 0;
    uint64_t no_session = 0;
    uint64_t recorded = 0;
    size_t dedup_keys = 0;
};

// The loop's stages for one message at a time; `kernel_event_loop` drives it from the queue.
inline constexpr std::chrono::seconds kLoopTickEvery{1};
class KernelLoop {
public:
    // `in.events` is not used here. Handles that are null skip the stage that needs them.
    explicit KernelLoop(KernelEventLoopInputs in);
    ~KernelLoop();
    KernelLoop(const KernelLoop&) = delete;
    KernelLoop& operator=(const KernelLoop&) = delete;

    // One message through the stages. Its audit entries are handed to the log's writer, not
    // waited for: kernel_event_loop waits for them (audit_stored) before it idles.
    async::Task<void> handle(ebpf_loader::DriverMessage message);
    // Whether every audit entry handed over so far is stored (true without an audit log); when
    // not, the log's writer is told to store them at once.
    bool audit_stored() const;
    // Writes the folded audit counts whose minute is over (Detections::sweep_folds); the loop's
    // own task does this every second, and the destructor writes every count left.
    void sweep_folds() const;
    // The folds the sweep task shares; null without an audit log.
    std::shared_ptr<AuditFolds> audit_folds() const;
    const KernelLoopStats& stats() const { return stats_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    KernelLoopStats stats_;
};

}  // namespace hv::pipeline
