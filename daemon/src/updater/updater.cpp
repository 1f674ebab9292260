#include "updater/updater.hpp"

namespace hv::updater {

std::shared_ptr<UpdateChecker> UpdateChecker::new_with_key(std::string manifest_url, uint64_t check_interval_secs,
                                                           std::optional<std::string> public_key_hex) {
    return std::make_shared<UpdateChecker>(std::move(manifest_url), check_interval_secs, std::move(public_key_hex));
}

async::Task<void> update_check_task(std::shared_ptr<UpdateChecker> checker) {
    // Waiting for the updater component: no manifest is fetched.
    co_return;
}

}  // namespace hv::updater
