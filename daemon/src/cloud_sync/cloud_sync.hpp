#pragma once
// Batched upload of recorded events to the management console.
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/async.hpp"

namespace hv::analyzer {
class Timeline;
}

namespace hv::cloud_sync {

// The client's last result, shared with the cloud-sync routes.
struct SyncStatus {
    // Waiting for the cloud-sync component: the fields of the last cycle.
    mutable std::shared_mutex mu;
};

class CloudSync {
public:
    static std::shared_ptr<CloudSync> create(std::shared_ptr<analyzer::Timeline> timeline, std::string console_url,
                                             std::string registration_token, uint64_t sync_interval_secs);

    const std::shared_ptr<SyncStatus>& status() const { return status_; }
    uint64_t sync_interval_secs() const { return interval_; }

    CloudSync(std::shared_ptr<analyzer::Timeline> timeline, std::string url, std::string token, uint64_t interval)
        : timeline_(std::move(timeline)), url_(std::move(url)), token_(std::move(token)), interval_(interval) {}

private:
    std::shared_ptr<analyzer::Timeline> timeline_;
    std::string url_;
    std::string token_;
    uint64_t interval_;
    std::shared_ptr<SyncStatus> status_ = std::make_shared<SyncStatus>();
};

// First cycle after 45 s, then every interval (with back-off after failures).
async::Task<void> cloud_sync_task(std::shared_ptr<CloudSync> sync);

}  // namespace hv::cloud_sync
