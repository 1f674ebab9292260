#pragma once
// Batched upload of recorded events to the management console.
//
// The loop reads the stored events after its position in the timeline's store order (the order in
// which they were stored, whatever their timestamps, so an event stamped before one already sent
// still goes), posts at
// most 100 of them (at most 1 MiB of event JSON) to `{console url}/api/v1/ingest` with the
// instance id and a sequence number, and moves its position past them when the console answers
// "ok". A failure leaves the position where it was; the wait before the next try grows from 5 s
// to 300 s and returns to 5 s after any success.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "analyzer/timeline.hpp"
#include "common/async.hpp"
#include "common/error.hpp"

namespace hv::cloud_sync {

inline constexpr std::string_view kNotHttps = "Console URL must be HTTPS";
inline constexpr std::string_view kClientFailed = "Failed to build HTTP client";
inline constexpr std::string_view kPostFailed = "Failed to POST event batch";
inline constexpr std::string_view kParseFailed = "Failed to parse sync response";
inline constexpr std::string_view kSyncFailed = "Cloud sync failed";
inline constexpr std::string_view kBatchSent = "Cloud sync batch sent";
inline constexpr std::string_view kEventTooLarge = "Cloud sync: event over 1 MiB skipped";
inline constexpr std::string_view kIngestPath = "/api/v1/ingest";
inline constexpr std::string_view kIntervalClamped = "Cloud sync interval out of range — clamped";
// The interval between cycles, whatever the configuration says (0 would spin the loop).
inline constexpr uint64_t kMinIntervalSecs = 10;
inline constexpr uint64_t kMaxIntervalSecs = 604'800;
inline constexpr size_t kBatchEvents = 100;
inline constexpr size_t kBatchBytes = 1'048'576;

// What the status route serves; written only by the loop.
struct SyncStatusRecord {
    bool enabled = true;
    bool connected = false;
    std::optional<std::string> last_sync;
    uint64_t events_synced = 0;
    uint64_t events_pending = 0;
    std::optional<std::string> last_error;
    std::optional<std::string> console_url;
};

// The record behind its reader-writer lock (held only for a copy or a short update).
struct SyncStatus {
    mutable std::shared_mutex mu;
    SyncStatusRecord record;

    SyncStatusRecord snapshot() const {
        std::shared_lock lk(mu);
        return record;
    }
    // The seven members in order, each written (null when absent).
    std::string to_json() const;
};

// Where the loop stands; the task's own.
struct SyncCursor {
    // The last event the console accepted (none: from the oldest).
    std::optional<analyzer::TimelinePosition> position;
    // The id sent as "cursor": the last accepted event's, or the one the console named.
    std::string cursor;
    // The console named an event other than the last one sent: look it up before the next read.
    bool lookup = false;
    uint64_t sequence = 0;
};

class CloudSync {
public:
    struct Options {
        std::chrono::milliseconds first_delay{45'000};
        std::chrono::milliseconds request_timeout{30'000};
        // Trusted authorities; none: SSL_CERT_FILE, else the system store.
        std::optional<std::filesystem::path> ca_file;
        // Where the timeline is read; none: inline.
        std::optional<async::Executor> blocking;
        // Replaces the loop's waits (none: a timer).
        std::function<async::Task<void>(std::chrono::milliseconds)> sleep;
        // Replaces the host name the instance id is made from.
        std::optional<std::string> hostname;
    };

    static std::shared_ptr<CloudSync> create(std::shared_ptr<analyzer::Timeline> timeline, std::string console_url,
                                             std::string registration_token, uint64_t sync_interval_secs);
    static std::shared_ptr<CloudSync> create(std::shared_ptr<analyzer::Timeline> timeline, std::string console_url,
                                             std::string registration_token, uint64_t sync_interval_secs,
                                             Options options);
    // "hv-" and the first 16 hex digits of SHA-256("{host}-linux-x86_64").
    static std::string instance_id_for(std::string_view host);

    const std::shared_ptr<SyncStatus>& status() const { return status_; }
    // The configured interval held to kMinIntervalSecs ... kMaxIntervalSecs (one WARN
    // "Cloud sync interval out of range — clamped" at creation when it had to be moved).
    uint64_t sync_interval_secs() const { return interval_; }
    const std::string& instance_id() const { return instance_id_; }

    // The endless loop: the first cycle after `first_delay`.
    static async::Task<void> run(std::shared_ptr<CloudSync> self);
    // One cycle's upload: the number of events in the accepted batch (0: nothing to send).
    async::Task<Result<uint64_t>> sync_batch(SyncCursor& cursor);
    // Stored events after the position, published as events_pending.
    async::Task<void> update_pending(const SyncCursor& cursor);

    CloudSync(std::shared_ptr<analyzer::Timeline> timeline, std::string url, std::string token, uint64_t interval, Options options);

private:
    template <class F>
    async::Task<std::invoke_result_t<F&>> blocking(F f);

    std::shared_ptr<analyzer::Timeline> timeline_;
    std::string url_;
    std::string token_;
    uint64_t interval_;
    Options options_;
    std::string instance_id_;
    std::shared_ptr<SyncStatus> status_ = std::make_shared<SyncStatus>();
};

// The task started at start-up: CloudSync::run.
async::Task<void> cloud_sync_task(std::shared_ptr<CloudSync> sync);

}  // namespace hv::cloud_sync
