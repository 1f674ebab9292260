#pragma once
// Forwarding of security events and threats to the configured SIEM targets.
#include <memory>
#include <shared_mutex>

#include <nlohmann/json_fwd.hpp>

#include "common/async.hpp"
#include "common/event.hpp"
#include "config/siem.hpp"

namespace hv::siem {

class SiemForwarder {
public:
    // The forwarder with its configuration; starts its queue-draining task on `ex`.
    static std::shared_ptr<SiemForwarder> create(const async::Executor& ex, config::SiemConfig config);

    // Replaces the whole configuration; later messages use the new targets.
    void update_config(config::SiemConfig config);
    config::SiemConfig config() const;

    // Sends to every configured target; nothing while the configuration is disabled.
    void forward_event(const SecurityEvent& event);
    void forward_threat(const nlohmann::ordered_json& threat);

    explicit SiemForwarder(config::SiemConfig config) : config_(std::move(config)) {}

private:
    mutable std::shared_mutex mu_;
    config::SiemConfig config_;
};

}  // namespace hv::siem
