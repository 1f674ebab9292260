#include "cloud_sync/cloud_sync.hpp"

namespace hv::cloud_sync {

std::shared_ptr<CloudSync> CloudSync::create(std::shared_ptr<analyzer::Timeline> timeline, std::string console_url,
                                             std::string registration_token, uint64_t sync_interval_secs) {
    return std::make_shared<CloudSync>(std::move(timeline), std::move(console_url), std::move(registration_token),
                                       sync_interval_secs);
}

async::Task<void> cloud_sync_task(std::shared_ptr<CloudSync> sync) {
    // Waiting for the cloud-sync component: no event is uploaded.
    co_return;
}

}  // namespace hv::cloud_sync
