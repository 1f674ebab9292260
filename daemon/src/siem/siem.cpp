#include "siem/siem.hpp"

#include <mutex>

namespace hv::siem {

std::shared_ptr<SiemForwarder> SiemForwarder::create(const async::Executor& ex, config::SiemConfig config) {
    // Waiting for the SIEM component: the 4,096-place queue and its draining task.
    return std::make_shared<SiemForwarder>(std::move(config));
}

void SiemForwarder::update_config(config::SiemConfig config) {
    std::unique_lock lk(mu_);
    config_ = std::move(config);
}

config::SiemConfig SiemForwarder::config() const {
    std::shared_lock lk(mu_);
    return config_;
}

void SiemForwarder::forward_event(const SecurityEvent& event) {
    // Waiting for the SIEM component: nothing is sent to any target yet.
}

void SiemForwarder::forward_threat(const nlohmann::ordered_json& threat) {
    // Waiting for the SIEM component: nothing is sent to any target yet.
}

}  // namespace hv::siem
