#pragma once
// The signed-manifest update checker.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/async.hpp"

namespace hv::updater {

// The checker's last result, shared with the update routes.
struct UpdateStatus {
    // Waiting for the updater component: the fields of the last check.
    mutable std::shared_mutex mu;
};

class UpdateChecker {
public:
    // Keeps the three settings as given; nothing is validated here.
    static std::shared_ptr<UpdateChecker> new_with_key(std::string manifest_url, uint64_t check_interval_secs,
                                                       std::optional<std::string> public_key_hex);

    const std::shared_ptr<UpdateStatus>& status() const { return status_; }
    const std::string& manifest_url() const { return manifest_url_; }
    uint64_t check_interval_secs() const { return interval_; }

    UpdateChecker(std::string url, uint64_t interval, std::optional<std::string> key)
        : manifest_url_(std::move(url)), interval_(interval), key_(std::move(key)) {}

private:
    std::string manifest_url_;
    uint64_t interval_;
    std::optional<std::string> key_;
    std::shared_ptr<UpdateStatus> status_ = std::make_shared<UpdateStatus>();
};

// First check after 60 s, then every interval.
async::Task<void> update_check_task(std::shared_ptr<UpdateChecker> checker);

}  // namespace hv::updater
